#include "clipboard_reader.h"

#include <array>
#include <climits>
#include <optional>
#include <string_view>
#include <utility>

#include "inject_display.h"
#include "util/unicode.h"

namespace quorvel::x11 {
namespace {

// A busy owner answers in milliseconds; one that does not answer within this is taken as hung.
constexpr std::chrono::milliseconds kAnswerLimit{2000};

// Forms that describe or act on the selection rather than hold its content.
constexpr std::array<std::string_view, 7> kMetaTargets = {
    "TARGETS", "TIMESTAMP", "MULTIPLE", "SAVE_TARGETS", "INSERT_SELECTION", "INSERT_PROPERTY", "DELETE"};

std::string atom_name(Display * d, Atom atom) {
    char * name = XGetAtomName(d, atom);
    std::string out = name ? name : "";
    if (name) XFree(name);
    return out;
}

class Reader {
  public:
    explicit Reader(DisplayPtr display) : display_(std::move(display)) {
        Display * d = display_.get();
        window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
        clipboard_ = XInternAtom(d, "CLIPBOARD", False);
        property_ = XInternAtom(d, "QUORVEL_CLIPBOARD", False);
        incr_ = XInternAtom(d, "INCR", False);
        XSelectInput(d, window_, PropertyChangeMask);
        max_bytes_ = max_property_bytes(d);
    }
    ~Reader() { XDestroyWindow(display_.get(), window_); }
    Reader(const Reader &) = delete;
    Reader & operator=(const Reader &) = delete;

    Display * display() const { return display_.get(); }
    bool owned() const { return XGetSelectionOwner(display_.get(), clipboard_) != None; }

    // The form `target` of the content; nothing when the owner refuses it. A large form arrives in
    // pieces (INCR): each is taken off the property, which asks the owner for the next.
    Result<std::optional<ClipboardItem>> fetch(Atom target) {
        Display * d = display_.get();
        XConvertSelection(d, clipboard_, target, property_, window_, CurrentTime);
        XFlush(d);
        XEvent event;
        for (;;) {
            if (!wait_event(d, window_, SelectionNotify, event, kAnswerLimit)) {
                return Error{"the clipboard's owner did not answer"};
            }
            if (event.xselection.target == target) break;
        }
        if (event.xselection.property == None) return std::optional<ClipboardItem>();
        // Notices of earlier property changes would pass for pieces.
        XSync(d, False);
        while (XCheckTypedWindowEvent(d, window_, PropertyNotify, &event)) {
        }
        ClipboardItem item{atom_name(d, target), "", 8, ""};
        Atom type = take_property(item);
        if (type == None) return std::optional<ClipboardItem>();
        if (type == incr_) {
            item.data.clear();
            for (;;) {
                if (!wait_event(d, window_, PropertyNotify, event, kAnswerLimit)) {
                    return Error{"the clipboard's owner stopped sending its " + item.target + " form"};
                }
                if (event.xproperty.atom != property_ || event.xproperty.state != PropertyNewValue) continue;
                size_t before = item.data.size();
                type = take_property(item);
                if (type != None && item.data.size() == before) break;
                if (item.data.size() > max_bytes_) {
                    return Error{"its " + item.target + " form is too large to be put back"};
                }
            }
        }
        if (item.data.size() > max_bytes_) return Error{"its " + item.target + " form is too large to be put back"};
        return std::optional<ClipboardItem>(std::move(item));
    }

  private:
    // Appends the property's data to `item`, sets its type and format, and deletes the property;
    // the property's type, None when it is missing.
    Atom take_property(ClipboardItem & item) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char * data = nullptr;
        int status = XGetWindowProperty(display_.get(), window_, property_, 0, LONG_MAX / 4, True, AnyPropertyType,
                                        &type, &format, &count, &after, &data);
        if (status != Success) type = None;
        if (type != None && type != incr_) {
            item.type = atom_name(display_.get(), type);
            item.format = format;
            size_t unit = format == 32 ? sizeof(long) : static_cast<size_t>(format / 8);
            if (data) item.data.append(reinterpret_cast<const char *>(data), count * unit);
        }
        if (data) XFree(data);
        return type;
    }

  private:
    DisplayPtr display_;
    Window window_ = None;
    Atom clipboard_ = None, property_ = None, incr_ = None;
    size_t max_bytes_ = 0;  // the largest form the program's own clipboard owner can offer
};

}  // namespace

Result<std::string> read_clipboard_text() {
    auto display = open_display();
    if (!display) return Error{display.error()};
    Reader reader(std::move(*display));
    if (!reader.owned()) return Error{"the clipboard is empty"};
    for (const char * form : {"UTF8_STRING", "text/plain;charset=utf-8"}) {
        auto item = reader.fetch(XInternAtom(reader.display(), form, False));
        if (!item) return Error{item.error()};
        if (*item) return lossy_utf8((*item)->data);
    }
    return Error{"the clipboard holds no text"};
}

Result<ClipboardContent> save_clipboard_content() {
    auto display = open_display();
    if (!display) return Error{display.error()};
    Reader reader(std::move(*display));
    Display * d = reader.display();
    if (!reader.owned()) return ClipboardContent{};
    auto listed = reader.fetch(XInternAtom(d, "TARGETS", False));
    if (!listed) return Error{listed.error()};
    if (!*listed || (*listed)->format != 32) return Error{"the clipboard's owner does not list its forms"};
    const std::string & raw = (*listed)->data;
    ClipboardContent content;
    for (size_t offset = 0; offset + sizeof(long) <= raw.size(); offset += sizeof(long)) {
        long atom = 0;
        raw.copy(reinterpret_cast<char *>(&atom), sizeof atom, offset);
        std::string name = atom_name(d, static_cast<Atom>(atom));
        bool meta = false;
        for (std::string_view m : kMetaTargets) meta = meta || name == m;
        if (meta || name.empty()) continue;
        auto item = reader.fetch(static_cast<Atom>(atom));
        if (!item) return Error{item.error()};
        // A form its own owner refuses to give is not part of what the user could paste.
        if (*item) content.push_back(std::move(**item));
    }
    return content;
}

}  // namespace quorvel::x11
