#pragma once
// The maker-account sign-in form that the Connections page lifts into its account card's
// inline editor (the settings view's account_sign_in extension).
namespace ostrel {

class FramelessDialog;
class SettingsDialog;

FramelessDialog* _account_sign_in_form(SettingsDialog& view);

}  // namespace ostrel
