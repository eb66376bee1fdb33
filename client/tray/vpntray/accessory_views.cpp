// Loads the accessory views from their forms and connects the outlets.
#include "client/tray/vpntray/accessory_views.h"

#include "ui_Identity.h"
#include "ui_Login.h"

namespace qirna::vpntray {

AccessoryViewController::~AccessoryViewController() {
  // A view with a parent belongs to the dialog that adopted it, which deletes it; one already
  // deleted reads null here, so it is never deleted twice.
  if (view_ && !view_->parent()) delete view_;
}

QWidget* AccessoryViewController::viewWithTag(int tag) const {
  if (!view_) return nullptr;
  // Checks the view before its descendants; a widget without a "tag" property never matches, not
  // even for tag 0.
  if (view_->property("tag").isValid() && view_->property("tag").toInt() == tag) return view_;
  for (QWidget* child : view_->findChildren<QWidget*>())
    if (child->property("tag").isValid() && child->property("tag").toInt() == tag) return child;
  return nullptr;
}

LoginAccessoryViewController::LoginAccessoryViewController() {
  Ui::Login form;
  // Builds the form into the base's bare view, which owns the fields; the outlets only observe
  // them.
  form.setupUi(view());
  usernameField = form.usernameField;
  passwordField = form.passwordField;
}

IdentityAccessoryViewController::IdentityAccessoryViewController() {
  Ui::Identity form;
  form.setupUi(view());
  passwordField = form.passwordField;
}

}  // namespace qirna::vpntray
