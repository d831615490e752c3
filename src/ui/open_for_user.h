#pragma once
// Opening a folder in the file manager or a web address in the browser because the user asked
// (a button, a link), without the window waiting for the opener. When nothing on this computer
// opens it (no opener installed, or the opener found no program for it), the user is told so in
// a message over the window, with the folder or address to copy.
#include <QString>

#include <functional>

class QObject;
class QWidget;

namespace ostrel {

void _open_folder_for_user(const QString& folder, QWidget* over);
void _open_address_for_user(const QString& url, QWidget* over);
// The same, and `not_opened` runs on the window's thread, while `asker` exists, when nothing
// opened the address, just before the user is told: a form that said it waits for the browser
// says something true again.
void _open_address_for_user(const QString& url, QWidget* over, QObject* asker, std::function<void()> not_opened);

// The message's title and text for a folder (or an address) that was not opened: the text is
// its lead (what is missing) and, under it, the folder or address, which the message shows in a
// selectable view of its own ("notOpenedWhat") that wraps it at any character.
QString _not_opened_title(bool folder);
QString _not_opened_text(bool folder, const QString& what);
QString _not_opened_lead(bool folder);

}  // namespace ostrel
