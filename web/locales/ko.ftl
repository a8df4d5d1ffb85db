# Brimvale ko
# Application messages. Preserve named parameters when editing translations.

ui-91a1d31663b93d = 기본 창 표시
ui-8e806baf7bccb0 = Mihomo 중지
ui-498e1d59b4d787 = 종료

# Existing application presentation messages



# Compact subscription table
