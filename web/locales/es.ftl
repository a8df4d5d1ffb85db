# Brimvale es
# Application messages. Preserve named parameters when editing translations.

ui-91a1d31663b93d = Mostrar ventana principal
ui-8e806baf7bccb0 = Detener Mihomo
ui-498e1d59b4d787 = Salir
