SELECT TO_CHAR(task_state)|| '|' || '^' || TO_CHAR(count(task_state))|| '|' || '^$' FROM v$session GROUP BY task_state;
exit; 