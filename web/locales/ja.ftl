# Brimvale ja
# Application messages. Preserve named parameters when editing translations.

ui-91a1d31663b93d = メインウィンドウを表示
ui-8e806baf7bccb0 = Mihomo を停止
ui-498e1d59b4d787 = 終了
