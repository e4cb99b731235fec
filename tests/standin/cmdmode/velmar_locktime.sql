SELECT TO_CHAR(trunc(sysdate - to_date('19700101', 'yyyymmdd')) * 60 * 60 * 24 - (9 * 60 * 60) + to_char(sysdate,'sssss'))|| '|' || '^$' as unixtime from dual;
exit; 