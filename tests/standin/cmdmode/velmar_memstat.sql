SELECT TO_CHAR(name)|| '|' || '^' || TO_CHAR(alloc_size)|| '|' || '^' || TO_CHAR(alloc_count)|| '|' || '^' || TO_CHAR(max_total_size)|| '|' || '^$' as max_total_size FROM v$memstat;
exit; 