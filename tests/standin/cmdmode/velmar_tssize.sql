SELECT TO_CHAR(MAX(maxsize))|| '|' || '^' || TO_CHAR(SUM(currsize))|| '|' || '^$' as currsize FROM v$datafiles WHERE spaceid = %d;
exit; 