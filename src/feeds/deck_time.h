#pragma once
// Times as the deck shows them: English AM/PM and Latin digits whatever the desktop's
// language (Qt's own formats follow the system locale: "3:43 下午", "١٥:٤٣").
#include <QString>
#include <QTime>

namespace ostrel {

// "3 PM", "12 AM" for an hour 0-23.
QString _hour_12(int hour);
// "h:MM AM" / "h:MM PM".
QString _clock_12(const QTime& t);
// "HH:MM:SS".
QString _clock_24_seconds(const QTime& t);

}  // namespace ostrel
