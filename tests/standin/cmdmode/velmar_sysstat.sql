SELECT TO_CHAR(name)|| '|' || '^' || TO_CHAR(value)|| '|' || '^$' as value FROM v$sysstat;
exit; 