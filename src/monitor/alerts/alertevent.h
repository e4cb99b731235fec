// alertevent.h
//
// The alert event records and the seam through which the alert evaluation hands them on.
//
// sEventValue is what the evaluation found: the value, the threshold and the sub-value of the
// check, as numbers for numeric items and as texts for text items. sEvent is one alert or
// recovery event as the manager receives it; MakeAlertEvent builds it from a definition, the
// event text and an sEventValue. Both records start all zeros; texts are terminated and cut to
// their field less one byte.
//
// AlertEventSink is the queue that takes the events. The evaluation calls it while it holds the
// alert manager's item mutex, so an implementation may take only locks that come after that one
// in the lock order (its own queue lock, then the logger) and must never call back into the
// alert manager.
#ifndef VELMAR_MONITOR_ALERTEVENT_H_
#define VELMAR_MONITOR_ALERTEVENT_H_

#include <cstdint>

struct sAlert;

// The evaluation record that travels with an event.
struct sEventValue {
  int32_t nRecover;    // 1 on a recovery event, 0 on an alert event
  uint32_t compare;    // the definition's compare code; for a text item its num1 as an integer
  int32_t usecompare;  // 0 for items 3, 4 and 5; 2 for item 6; 1 for all others
  int32_t valtype;     // 0 for items 3 and 4; 2 for items 5 and 6; 1 for all others
  float fResVal;       // the value (numeric items)
  float fThrVal;       // the threshold: num1 for items 3 and 4, thr otherwise
  float fSubVal;       // the sub-value, when there is one
  float fSubThrVal;    // the definition's num1, when there is a sub-value
  char szResVal[128];  // the value as text (text items)
  char szThreshVal[512];
  char szSubVal[128];
};

// One alert or recovery event, in the field order of the record the manager receives.
struct sEvent {
  int64_t MYID;       // definition id
  uint32_t ID;        // item code of the definition
  char EVENT[256];    // definition name
  char msg[512];      // event message; "clear" in a recovery event
  uint32_t severe;    // severity of the definition
  uint32_t alert;     // current level of the definition
  float thr;          // threshold of the definition
  char value[32];     // the value, "%.02f"
  int64_t TIME;       // time of queuing in the manager's clock; set by the queue, not sent
  char text[513];     // recovery event: the message text (not for items 3 and 4)
  char myrecval[32];  // recovery event: the value, "%.02f"
  int32_t nRecover;   // the fields below are copied from sEventValue
  uint32_t compare;
  int32_t usecompare;
  int32_t valtype;
  float fResVal;
  float fThrVal;
  float fSubVal;
  float fSubThrVal;
  char szResVal[128];
  char szThreshVal[512];
  char szSubVal[128];
};

// Builds the event of definition d. clear != 0 makes a recovery event: msg "clear", the text in
// the text field (except for items 3 and 4) and the value in myrecval; otherwise a non-empty
// text is the message. value is printed with two decimals; TIME stays 0.
sEvent MakeAlertEvent(const sAlert& d, const char* text, int clear, float value,
                      const sEventValue& ev);

// The event queue as the alert evaluation sees it.
class AlertEventSink {
 public:
  virtual ~AlertEventSink() = default;
  // Queues a copy of event; returns 0. Called under the alert manager's item mutex.
  virtual int AddAlertEvent(const sEvent& event) = 0;
};

#endif  // VELMAR_MONITOR_ALERTEVENT_H_
