# Brimvale pt-BR
# Application messages. Preserve named parameters when editing translations.

ui-91a1d31663b93d = Mostrar janela principal
ui-8e806baf7bccb0 = Parar o Mihomo
ui-498e1d59b4d787 = Sair

# Existing application presentation messages



# Compact subscription table
