# Brimvale en
# Application messages. Preserve named parameters when editing translations.

ui-91a1d31663b93d = Show main window
ui-8e806baf7bccb0 = Stop Mihomo
ui-498e1d59b4d787 = Quit
