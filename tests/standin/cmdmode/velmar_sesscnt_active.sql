SELECT TO_CHAR(count(*)) || '|' || '^$' FROM v$session where ACTIVE_FLAG = 1 ;
exit; 