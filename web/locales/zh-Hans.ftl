# Brimvale zh-Hans
# Application messages. Preserve named parameters when editing translations.

ui-91a1d31663b93d = 显示主窗口
ui-8e806baf7bccb0 = 停止 Mihomo
ui-498e1d59b4d787 = 退出
