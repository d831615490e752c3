/*
 * Creates a new login dialog per call, handing it the view's settings and the view.
 */
#include "settings/account_sign_in.h"

#include "plugins/ostrel_login_dialog.h"
#include "settings/settings_dialog.h"

namespace ostrel {

FramelessDialog* _account_sign_in_form(SettingsDialog& view) { return new OstrelLoginDialog(view.settings(), &view); }

}  // namespace ostrel
