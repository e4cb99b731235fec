SELECT TO_CHAR(status)|| '|' || '^' || TO_CHAR(status_desc)|| '|' || '^$' as status_desc from v$mem_tablespace_status_desc;
exit; 