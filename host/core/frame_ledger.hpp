#pragma once
// The documents of the page's frames, as the frame guard reports them from a script world of the
// host's own. A permission request cannot be traced to its frame, so what counts is every origin
// that has been in any frame since the top document was loaded: a frame that has gone may still
// be the one that asks, and no frame can make itself forgotten by leaving.
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace marlin::core {

class FrameLedger {
public:
    // One report, "EVENT PLACE ID ORIGIN": EVENT is shown (a new document), restored (back from the
    // page cache) or hidden, PLACE is top or frame. Anything else is ignored.
    void onReport(std::string_view report);
    // The page's process ended: nothing is known until the next top document reports itself.
    void clear();
    // The top document's origin first, then every other origin that has been in one of its frames
    // (or "null" when its past is not known); empty while no top document is known.
    std::vector<std::string> originsSeen() const;

private:
    struct Top {
        std::string id, origin;
        std::set<std::string> frames;
        bool pastUnknown = false;
    };
    void leave();

    std::optional<Top> current_;
    std::deque<Top> left_;  // top documents that went away and may come back from the page cache
};

}  // namespace marlin::core
