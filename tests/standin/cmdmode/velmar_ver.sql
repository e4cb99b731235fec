SELECT TO_CHAR(product_version)|| '|' || '^$' as product_version FROM v$version;
exit; 