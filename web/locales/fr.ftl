# Brimvale fr
# Application messages. Preserve named parameters when editing translations.

ui-91a1d31663b93d = Afficher la fenêtre principale
ui-8e806baf7bccb0 = Arrêter Mihomo
ui-498e1d59b4d787 = Quitter
