SELECT TO_CHAR(working_time_sec)|| '|' || '^$' as working_time_sec FROM v$instance;
exit; 