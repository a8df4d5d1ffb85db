# Brimvale ar
# Application messages. Preserve named parameters when editing translations.

ui-91a1d31663b93d = إظهار النافذة الرئيسية
ui-8e806baf7bccb0 = إيقاف Mihomo
ui-498e1d59b4d787 = خروج

# Existing application presentation messages



# Compact subscription table
