# Brimvale ru
# Application messages. Preserve named parameters when editing translations.

ui-91a1d31663b93d = Показать главное окно
ui-8e806baf7bccb0 = Остановить Mihomo
ui-498e1d59b4d787 = Выход

# Existing application presentation messages



# Compact subscription table
