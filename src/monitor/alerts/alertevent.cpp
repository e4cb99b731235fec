// alertevent.cpp
//
// The alert and recovery events: the evaluation record and event text that RaiseAlert builds,
// the event record, and the most-severe-only pick of the monitors.
#include "alertevent.h"

#include <cstdio>

#include "alertmgr.h"
#include "monlog.h"
#include "velstrncpy.h"
#include "vlog.h"

namespace {

// Buffers of the value text, the sub text and the event text.
constexpr size_t kValueTextSize = 128;
constexpr size_t kSubTextSize = 64;
constexpr size_t kEventTextSize = 512;

}  // namespace

// Starts from a zeroed sEvent, so TIME and every field that a case below does not set go out as 0.
// Each text is copied with its own field's size.
sEvent MakeAlertEvent(const sAlert& d, const char* text, int clear, float value,
                      const sEventValue& ev) {
  sEvent e{};
  e.MYID = d.myid;
  e.ID = d.item;
  e.severe = d.severe;
  e.alert = d.alert;
  e.thr = d.thr;
  e.nRecover = ev.nRecover;
  e.compare = ev.compare;
  e.usecompare = ev.usecompare;
  e.valtype = ev.valtype;
  e.fResVal = ev.fResVal;
  e.fThrVal = ev.fThrVal;
  e.fSubVal = ev.fSubVal;
  e.fSubThrVal = ev.fSubThrVal;
  velstrncpy(e.szResVal, ev.szResVal, sizeof e.szResVal);
  velstrncpy(e.szThreshVal, ev.szThreshVal, sizeof e.szThreshVal);
  velstrncpy(e.szSubVal, ev.szSubVal, sizeof e.szSubVal);
  // The value is printed with two decimals, so 87.456 becomes "87.46". RaiseText passes 0.0f, so a
  // text item's event shows "0.00" here and keeps its real value only in szResVal.
  snprintf(e.value, sizeof e.value, "%.02f", value);
  velstrncpy(e.EVENT, d.name, sizeof e.EVENT);
  // A null or empty text leaves msg empty on an alert event and leaves the text field empty on a
  // recovery.
  const bool hasText = text != nullptr && text[0] != '\0';
  // A recovery puts the literal "clear" in msg whatever the text is. The text itself goes to the
  // text field, and the value is printed a second time into myrecval.
  if (clear != 0) {
    // Items 3 and 4 never carry a text on recovery, even when one is given.
    if (hasText && d.item != kAlertDbDown && d.item != kAlertPortDown) {
      velstrncpy(e.text, text, sizeof e.text);
    }
    snprintf(e.myrecval, sizeof e.myrecval, "%.02f", value);
    velstrncpy(e.msg, "clear", sizeof e.msg);
  } else if (hasText) {
    velstrncpy(e.msg, text, sizeof e.msg);
  }
  return e;
}

void CAlertMgr::RaiseAlert(sAlert* d, int valueType, const void* value, const void* subValue,
                           int recover, int subType) {
  // A null definition raises nothing and queues nothing.
  if (d == nullptr) return;
  sEventValue ev{};
  ev.nRecover = recover;
  ev.compare = d->compare;
  // Sets the event's classification by item. Items 3 and 4 keep usecompare and valtype at 0, item
  // 5 gets valtype 2 only, and any other item, for example 103, gets 1 and 1.
  switch (d->item) {
    case kAlertDbDown:
    case kAlertPortDown:
      ev.fThrVal = d->num1;
      break;
    case kAlertQueryValue:
      ev.usecompare = 2;
      ev.valtype = 2;
      break;
    case kAlertLogText:
      ev.valtype = 2;
      break;
    default:
      ev.usecompare = 1;
      ev.valtype = 1;
  }
  // The level is changed before the text is built and queued, so the event's alert field carries
  // the level after this call: severe on a raise, whatever ResetAlert leaves on a recovery.
  if (recover == 0) {
    d->alert = d->severe;
  } else {
    ResetAlert(d);
  }
  // A subType below 1 falls back to valueType. For example, subType 0 with valueType 3 reads the
  // sub-value as an int.
  if (subType < 1) subType = valueType;
  // Only kValueText goes the text way; every other type, known or not, takes the numeric path.
  if (valueType == kValueText) {
    RaiseText(d, value, subValue, subType, ev, recover);
  } else {
    RaiseNumber(d, valueType, value, subValue, subType, ev, recover);
  }
}

// The compare code of a text item comes from num1's integer part, which replaces the definition's
// compare set in RaiseAlert. For example, num1 1.0 gives mode 1.
void CAlertMgr::RaiseText(sAlert* d, const void* value, const void* subValue, int subType,
                          sEventValue& ev, int recover) {
  const int mode = IntegerPart(d->num1);
  ev.compare = static_cast<uint32_t>(mode);
  char valueText[kValueTextSize] = "";
  GetValueByType(valueText, sizeof valueText, kValueText, value);
  char text[kEventTextSize] = "";
  const bool logFile = d->item == kAlertLogText;
  // Without a sub-value, the threshold text is str2 for items 5 and 6 and str1 for every other
  // item, and the message gets an empty sub text.
  if (subValue == nullptr) {
    const char* thresh = logFile || d->item == kAlertQueryValue ? d->str2 : d->str1;
    // Without a message table, text stays empty and the event still goes out, with an empty
    // message.
    if (m_pMsgTab) {
      m_pMsgTab->GetEventMsg(text, sizeof text, static_cast<int>(d->item), kValueText, mode,
                             valueText, thresh, "");
    }
    velstrncpy(ev.szThreshVal, thresh, sizeof ev.szThreshVal);
    // Item 5 records its watched file (str1) as the sub text.
    if (logFile) velstrncpy(ev.szSubVal, d->str1, sizeof ev.szSubVal);
  } else {
    // With a sub-value, the message always uses str1 as its threshold, while the record takes str2
    // for item 5 and stores that item's file as the sub text instead of the converted sub-value.
    char subText[kSubTextSize] = "";
    GetValueByType(subText, sizeof subText, subType, subValue);
    if (m_pMsgTab) {
      m_pMsgTab->GetEventMsg(text, sizeof text, static_cast<int>(d->item), kValueText, mode,
                             valueText, d->str1, subText);
    }
    velstrncpy(ev.szThreshVal, logFile ? d->str2 : d->str1, sizeof ev.szThreshVal);
    velstrncpy(ev.szSubVal, logFile ? d->str1 : subText, sizeof ev.szSubVal);
  }
  velstrncpy(ev.szResVal, valueText, sizeof ev.szResVal);
  Queue(*d, text, recover, 0.0f, ev);
}

void CAlertMgr::RaiseNumber(sAlert* d, int valueType, const void* value, const void* subValue,
                            int subType, sEventValue& ev, int recover) {
  float v = 0.0f;
  // An unknown valueType leaves v at 0.0f, so the event shows "0.00".
  GetValueByType(&v, valueType, value);
  char text[kEventTextSize] = "";
  const int item = static_cast<int>(d->item);
  if (subValue == nullptr) {
    if (m_pMsgTab) {
      m_pMsgTab->GetEventMsg(text, sizeof text, item, valueType, static_cast<int>(d->compare), v,
                             d->thr, 0.0f);
    }
    // Items 3 and 4 record num1 as the threshold; all other items record thr.
    const bool watch = d->item == kAlertDbDown || d->item == kAlertPortDown;
    ev.fThrVal = watch ? d->num1 : d->thr;
    ev.fResVal = v;
  } else {
    float w = 0.0f;
    GetValueByType(&w, subType, subValue);
    // Only item 106 passes num1 as a fourth number, which fills its four-value template; every
    // other item uses the three-number form.
    if (m_pMsgTab && d->item == kAlertTablespace) {
      m_pMsgTab->GetEventMsg(text, sizeof text, item, valueType, static_cast<int>(d->compare), v,
                             d->thr, w, d->num1);
    } else if (m_pMsgTab) {
      m_pMsgTab->GetEventMsg(text, sizeof text, item, valueType, static_cast<int>(d->compare), v,
                             d->thr, w);
    }
    ev.fResVal = v;
    ev.fThrVal = d->thr;
    ev.fSubVal = w;
    ev.fSubThrVal = d->num1;
  }
  Queue(*d, text, recover, v, ev);
}

// With no sink set, the event is not even built. When d is the stored record this runs under the
// item mutex, so the sink must keep to the lock order.
void CAlertMgr::Queue(const sAlert& d, const char* text, int clear, float value,
                      const sEventValue& ev) {
  if (m_pEventMgr != nullptr) m_pEventMgr->AddAlertEvent(MakeAlertEvent(d, text, clear, value, ev));
}

// The test is strict, so among equal severities the earliest copy stays kept. Because the kept
// record starts at severity 0, a copy of severity 0 is never kept. For example, severities 2, 3, 3
// in that order keep the first 3.
bool CTopAlert::Offer(const sAlert& copy) {
  if (copy.occur == 0 || copy.severe <= m_top->severe) return false;
  *m_top = copy;
  return true;
}

bool CTopAlert::RaiseKept(CAlertMgr& mgr, int32_t topAlert, int valueType, bool withSub) {
  // kOccurNow copies and copies whose own alert level is already set are left alone here.
  if (topAlert != 1 || m_top->alert != 0 || m_top->occur != kOccurTop) return false;
  const void* value = valueType == kValueInt ? static_cast<const void*>(&m_top->nvalue)
                                             : static_cast<const void*>(&m_top->fvalue);
  // The raise works on the kept copy held by this object, so the level that RaiseAlert sets lands
  // on that copy and not on the store.
  mgr.RaiseAlert(m_top.get(), valueType, value, withSub ? &m_top->nsubvalue : nullptr, 0,
                 withSub ? kValueInt : 0);
  return true;
}

int CheckAlertCopies(CAlertMgr& mgr, std::vector<sAlert>& copies, int valueType, int32_t topAlert,
                     const std::function<void(sAlert&)>& setValue, const sCopyCheck& options) {
  CTopAlert top;
  int result = 0;
  const bool withSub = options.subValue != nullptr;
  for (sAlert& copy : copies) {
    // occur is cleared first, so a copy reused from an earlier pass is judged only by this
    // evaluation.
    copy.occur = 0;
    setValue(copy);
    const void* value = valueType == kValueInt ? static_cast<const void*>(&copy.nvalue)
                                               : static_cast<const void*>(&copy.fvalue);
    // result is overwritten on each copy, so only the last copy's result is returned.
    result = mgr.AlertCheckByItem(&copy, valueType, value, options.subValue, options.clear,
                                  withSub ? kValueInt : 0);
    if (options.evaluated) options.evaluated(copy);
    if (copy.occur == 0) continue;
    // The return value of Offer is not needed: kept is whichever copy leads so far, possibly an
    // earlier one.
    top.Offer(copy);
    const sAlert& kept = top.Top();
    // A fired callback replaces the default trace line for that copy.
    if (options.fired) {
      options.fired(copy, kept);
      continue;
    }
    MonLog(kAlertCheckLog, VLOG_TRACE, "CheckEachAlert",
           "occur Evt id:%lld, name:%s, item:%u, severe:%u, alert:%u, occur:%d, thresh:%0.2f, "
           "top id:%lld, name:%s, item:%u, severe:%u\n",
           static_cast<long long>(copy.myid), copy.name, copy.item, copy.severe, copy.alert,
           copy.occur, static_cast<double>(copy.thr), static_cast<long long>(kept.myid), kept.name,
           kept.item, kept.severe);
  }
  // Raising once after the loop gives at most one most-severe-only event per pass.
  top.RaiseKept(mgr, topAlert, valueType, withSub);
  return result;
}
