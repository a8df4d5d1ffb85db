# Brimvale de
# Application messages. Preserve named parameters when editing translations.

ui-91a1d31663b93d = Hauptfenster anzeigen
ui-8e806baf7bccb0 = Mihomo stoppen
ui-498e1d59b4d787 = Beenden
