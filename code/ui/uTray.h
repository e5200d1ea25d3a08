// The desktop's system tray and notifications. Many desktops (most Wayland ones) have no tray:
// a window sent there could not be brought back, so it is minimised instead, and a balloon
// becomes a desktop notification, or a line in the window's status bar.
#pragma once

#include <optional>
#include <string>

class QDBusConnection;

namespace ferrodisk {

// True when the desktop shows tray icons. Without a screen (the offscreen platform) nothing is
// shown anyway and the tray is taken as there. Tests may decide the answer.
bool SystemTrayAvailable();
void SetSystemTrayAvailable(std::optional<bool> Answer);

// Shows Text as a desktop notification titled Title (org.freedesktop.Notifications on the session
// bus, or on Bus when set); false when no notification service answers.
bool ShowDesktopNotification(const std::string& Title, const std::string& Text, bool Error);
// The bus for notifications; nullptr restores the session bus. The connection must outlive its use.
void SetNotificationBus(const QDBusConnection* Bus);

}  // namespace ferrodisk
