/*
 * Answers whether a tray exists and sends desktop notifications over D-Bus. GTrayAnswer overrides
 * the platform's answer when it is set. GNotificationBus, when set, replaces the session bus for
 * Notify; it is only borrowed, not owned.
 */
#include "ui/uTray.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QGuiApplication>
#include <QSystemTrayIcon>
#include <QVariantMap>

namespace ferrodisk {

namespace {

// Empty means "ask the platform"; set, it decides SystemTrayAvailable outright.
std::optional<bool> GTrayAnswer;
const QDBusConnection* GNotificationBus = nullptr;
constexpr int kNotifyTimeoutMs = 3000;

}  // namespace

bool SystemTrayAvailable() {
  if (GTrayAnswer) return *GTrayAnswer;
  if (QGuiApplication::platformName() == "offscreen") return true;
  return QSystemTrayIcon::isSystemTrayAvailable();
}

void SetSystemTrayAvailable(std::optional<bool> Answer) { GTrayAnswer = Answer; }

void SetNotificationBus(const QDBusConnection* Bus) { GNotificationBus = Bus; }

bool ShowDesktopNotification(const std::string& Title, const std::string& Text, bool Error) {
  QDBusConnection Bus = GNotificationBus ? *GNotificationBus : QDBusConnection::sessionBus();
  if (!Bus.isConnected()) return false;
  QDBusMessage Call = QDBusMessage::createMethodCall("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                     "org.freedesktop.Notifications", "Notify");
  QVariantMap Hints;
  // Urgency is a byte in the notification hints: 2 (critical) for errors, 1 (normal) otherwise.
  Hints.insert("urgency", QVariant::fromValue<uchar>(Error ? 2 : 1));
  // The body's lines are the balloon's lines.
  QString Body = QString::fromStdString(Text);
  Body.replace("\r\n", "\n");
  // Notify's arguments in order: application name, replaces id (0: a new notification), icon,
  // summary, body, actions, hints, and timeout (-1: the server's default).
  Call << QString::fromUtf8(Title.c_str()) << 0u << QString("ferrodisk") << QString::fromStdString(Title) << Body
       << QStringList() << Hints << -1;
  // Blocks for at most three seconds; an error reply or a timeout is not a ReplyMessage, so the
  // result is false.
  const QDBusMessage Reply = Bus.call(Call, QDBus::Block, kNotifyTimeoutMs);
  return Reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace ferrodisk
