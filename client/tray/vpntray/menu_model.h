// The tray menu model's building blocks: menu-item records, menus made from
// them through the native layer, and the fixed labels of the status item's
// menus. TrayApp (trayapp.h) builds its three menus from these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/tray/vpntray/native.h"

namespace qirna::vpntray {

// The fixed labels; the title item reads product name, " ", product version.
inline constexpr std::string_view LabelConnect = "Connect";
inline constexpr std::string_view LabelDisconnect = "Disconnect";
inline constexpr std::string_view LabelConnectTo = "Connect To...";
inline constexpr std::string_view LabelCheckUpdate = "Check for update...";
inline constexpr std::string_view LabelAdvanced = "Advanced";
inline constexpr std::string_view LabelMeasurePing = "Measure ping latency";
inline constexpr std::string_view LabelRunOnStartup = "Run on startup";
inline constexpr std::string_view LabelImportProfile = "Import Configuration Profile...";
inline constexpr std::string_view LabelQuit = "Quit";
inline constexpr std::string_view LabelOpenLog = "Open Log File...";

// Image names the native layer looks up among the program's resources.
inline constexpr std::string_view AppImageName = "AppIcon";
inline constexpr std::string_view TrayImageName = "TrayIcon";

// The Open Log File command: the desktop's viewer for the product's log file
// ("/var/log/Qirna VPN Client.log"), found on the search path.
inline constexpr std::string_view LogViewer = "xdg-open";
std::string LogFilePath();

// A record for the native layer. The label is copied into storage that lives
// until the process ends: the native record table keeps it by reference.
menuitem_t newMenuItem(std::int32_t id, std::string_view label, std::int32_t submenu,
                       bool hasCheckbox, bool isDisabled, bool isSeparator);

// Registers a native menu built from the records and returns its handle. An
// empty list registers an empty menu.
std::int64_t newMenuFromItems(const std::vector<menuitem_t>& items);

// A menu with one item per server name, in order: server i is item 120 + i.
std::int64_t newServerMenu(const std::vector<std::string>& servers);

}  // namespace qirna::vpntray
