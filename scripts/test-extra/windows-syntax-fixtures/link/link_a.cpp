/*
 * Uses everything link_parts.h declares, so linking this file needs definitions from elsewhere.
 */
#include "link_parts.h"

int use_everything() {
  ostrel::Announcer a;
  int heard = 0;
  QObject::connect(&a, &ostrel::Announcer::announced, [&heard](int n) { heard += n; });
  // The lambda runs inside this emit, so heard is already 1 below.
  emit a.announced(1);
  ostrel::Shape* s = new ostrel::Shape();
  const int corners = s->corners();
  delete s;
  return heard + corners + ostrel::platform_only(1) + ostrel::defined_in_b(2) + ostrel::Tally::total +
         ostrel::detail::helper();
}
