#include "core/frame_ledger.hpp"

#include <algorithm>

namespace marlin::core {

namespace {
// The page cache holds only a few documents; one older than these that comes back counts as
// having had a frame of another origin.
constexpr std::size_t kLeftKept = 16;
}  // namespace

void FrameLedger::leave() {
    if (!current_) return;
    left_.push_back(std::move(*current_));
    current_.reset();
    if (left_.size() > kLeftKept) left_.pop_front();
}

void FrameLedger::onReport(std::string_view report) {
    std::string_view part[4];
    for (int i = 0; i < 3; ++i) {
        auto space = report.find(' ');
        if (space == std::string_view::npos) return;
        part[i] = report.substr(0, space);
        report.remove_prefix(space + 1);
    }
    part[3] = report;
    const std::string_view event = part[0], place = part[1], id = part[2], origin = part[3];
    if (id.empty() || (place != "top" && place != "frame")) return;

    if (place == "frame") {
        // Frames of a top document not (or no longer) known cannot be placed; nothing is granted
        // until a top document reports itself anyway.
        if ((event == "shown" || event == "restored") && current_) current_->frames.emplace(origin);
        return;
    }
    if (event == "hidden") {
        if (current_ && current_->id == id) leave();
        return;
    }
    if (event != "shown" && event != "restored") return;
    if (current_ && current_->id == id) return;
    leave();
    if (event == "restored") {
        auto it = std::find_if(left_.begin(), left_.end(), [&](const Top& t) { return t.id == id; });
        if (it != left_.end()) {
            current_ = std::move(*it);
            left_.erase(it);
            return;
        }
    }
    current_ = Top{std::string(id), std::string(origin), {}, event == "restored"};
}

void FrameLedger::clear() {
    current_.reset();
    left_.clear();
}

std::vector<std::string> FrameLedger::originsSeen() const {
    if (!current_) return {};
    std::vector<std::string> out{current_->origin};
    for (const auto& origin : current_->frames)
        if (origin != current_->origin) out.push_back(origin);
    if (current_->pastUnknown) out.emplace_back("null");
    return out;
}

}  // namespace marlin::core
