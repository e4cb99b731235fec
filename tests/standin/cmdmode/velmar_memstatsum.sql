SELECT TO_CHAR(SUM(max_total_size))|| '|' || '^$' as max_total_size FROM v$memstat;
exit; 