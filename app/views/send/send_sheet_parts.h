#pragma once

#include "app/views/theme/palette.h"
#include "filedrop/discovered_device.h"

#include <QLabel>
#include <QString>

#include <functional>

// Small pieces of the send window's pages, shared by its two source files.
namespace bv::send_parts {

// A plain-text label (outside text is never read as markup).
QLabel* textLabel(const QString& text, double size, const QColor& color, QWidget* parent,
                  theme::FontWeight weight = theme::FontWeight::regular);
// One of the window's own fixed texts with **bold** parts.
QLabel* markdownLabel(const QString& text, double size, const QColor& color, QWidget* parent);
// A small indeterminate progress indicator.
QWidget* spinner(QWidget* parent);
// A 1 px full-width `divider` line.
QWidget* rule(QWidget* parent);

// "Address" and, when announced, "Peer ID" (six characters and "…" when longer) of a device.
QWidget* deviceDetails(const filedrop::DiscoveredDevice& device, QWidget* parent);
QString shortPeerId(const std::string& peerId);

}  // namespace bv::send_parts
