#include "Platform/PropertyList.h"

#include <plist/plist.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Platform/Utf8.h"

namespace platform {
namespace {

constexpr std::string_view kBinaryMagic = "bplist00";
constexpr std::size_t kTrailerSize = 32;

std::uint64_t readBigEndian(const unsigned char* bytes, unsigned width) {
  std::uint64_t value = 0;
  for (unsigned i = 0; i < width; ++i) value = (value << 8) | bytes[i];
  return value;
}

bool isIntegerWidth(unsigned width) {
  return width == 1 || width == 2 || width == 4 || width == 8;
}

// The parser expands every reference of a binary list afresh and recurses once per level, so a small file
// whose containers share children, or nest deeply, would take exponential time or overflow the stack. This
// walks the object graph once, counting what the parser would build.
class BinaryStructureCheck {
 public:
  explicit BinaryStructureCheck(std::string_view bytes)
      : data_(reinterpret_cast<const unsigned char*>(bytes.data())), size_(bytes.size()) {}

  bool passes() {
    if (size_ < kBinaryMagic.size() + kTrailerSize) return false;
    const unsigned char* trailer = data_ + size_ - kTrailerSize;
    offsetWidth_ = trailer[6];
    referenceWidth_ = trailer[7];
    objectCount_ = readBigEndian(trailer + 8, 8);
    const std::uint64_t topObject = readBigEndian(trailer + 16, 8);
    tableOffset_ = readBigEndian(trailer + 24, 8);
    objectsEnd_ = size_ - kTrailerSize;
    if (!isIntegerWidth(offsetWidth_) || !isIntegerWidth(referenceWidth_)) return false;
    if (objectCount_ == 0 || topObject >= objectCount_) return false;
    if (tableOffset_ < kBinaryMagic.size() || tableOffset_ > objectsEnd_) return false;
    if (objectCount_ > (objectsEnd_ - tableOffset_) / offsetWidth_) return false;
    weights_.assign(objectCount_, 0);
    std::uint64_t total = 0;
    return visit(topObject, 1, total);
  }

 private:
  static constexpr std::uint32_t kVisiting = UINT32_MAX;

  // The start of object `index`, or 0 when its offset points outside the objects.
  std::uint64_t objectOffset(std::uint64_t index) const {
    const std::uint64_t offset = readBigEndian(data_ + tableOffset_ + index * offsetWidth_, offsetWidth_);
    return offset < kBinaryMagic.size() || offset >= objectsEnd_ ? 0 : offset;
  }

  // The count in the marker at `offset`, which may follow it as an integer object; `position` moves to the
  // object's contents.
  bool countAfterMarker(std::uint64_t offset, std::uint64_t& count, std::uint64_t& position) const {
    position = offset + 1;
    count = data_[offset] & 0xF;
    if (count != 0xF) return true;
    if (position >= objectsEnd_ || (data_[position] >> 4) != 0x1) return false;
    const unsigned width = 1u << (data_[position] & 0xF);
    if (width > 8 || objectsEnd_ - position - 1 < width) return false;
    count = readBigEndian(data_ + position + 1, width);
    position += 1 + width;
    return true;
  }

  // Finds the references held by object `index`; a leaf holds none. The first `keys` of them are a
  // dictionary's keys.
  bool references(std::uint64_t index, std::uint64_t& first, std::uint64_t& count,
                  std::uint64_t& keys) const {
    const std::uint64_t offset = objectOffset(index);
    if (offset == 0) return false;
    const unsigned type = data_[offset] >> 4;
    count = 0;
    keys = 0;
    if (type != 0xA && type != 0xC && type != 0xD) return true;  // arrays, sets and dictionaries refer
    std::uint64_t position = 0;
    std::uint64_t entries = 0;
    if (!countAfterMarker(offset, entries, position)) return false;
    if (entries > objectsEnd_) return false;
    const std::uint64_t held = type == 0xD ? entries * 2 : entries;
    if (held > (objectsEnd_ - position) / referenceWidth_) return false;
    first = position;
    count = held;
    if (type == 0xD) keys = entries;
    return true;
  }

  // A key holding U+0000 makes the parser's key length disagree with the text's C length, which stops the
  // process on an assertion when the dictionary is read (UTF-16), or silently shortens the key (ASCII).
  bool keyHoldsNoNul(std::uint64_t index) const {
    const std::uint64_t offset = objectOffset(index);
    if (offset == 0) return false;
    const unsigned type = data_[offset] >> 4;
    if (type != 0x5 && type != 0x6) return true;  // not a text: the parser refuses it
    std::uint64_t length = 0;
    std::uint64_t position = 0;
    if (!countAfterMarker(offset, length, position)) return false;
    const std::uint64_t unitWidth = type == 0x6 ? 2 : 1;
    if (length > (objectsEnd_ - position) / unitWidth) return false;
    for (std::uint64_t unit = 0; unit < length; ++unit) {
      if (readBigEndian(data_ + position + unit * unitWidth, static_cast<unsigned>(unitWidth)) == 0)
        return false;
    }
    return true;
  }

  bool visit(std::uint64_t index, std::size_t depth, std::uint64_t& total) {
    if (depth > PropertyListLimits::maxDepth) return false;
    if (weights_[index] == kVisiting) return false;  // a cycle
    if (weights_[index] == 0) {
      weights_[index] = kVisiting;
      std::uint64_t first = 0;
      std::uint64_t count = 0;
      std::uint64_t keys = 0;
      if (!references(index, first, count, keys)) return false;
      std::uint64_t weight = 1;
      for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t child = readBigEndian(data_ + first + i * referenceWidth_, referenceWidth_);
        if (child >= objectCount_ || !visit(child, depth + 1, weight)) return false;
        if (i < keys && !keyHoldsNoNul(child)) return false;
      }
      weights_[index] = static_cast<std::uint32_t>(weight);
    }
    total += weights_[index];
    return total <= PropertyListLimits::maxObjects;
  }

  const unsigned char* data_;
  std::uint64_t size_;
  unsigned offsetWidth_ = 0;
  unsigned referenceWidth_ = 0;
  std::uint64_t objectCount_ = 0;
  std::uint64_t tableOffset_ = 0;
  std::uint64_t objectsEnd_ = 0;
  std::vector<std::uint32_t> weights_;  // objects below and including each one; 0 until known
};

bool startsWith(std::string_view text, std::size_t at, std::string_view prefix) {
  return text.compare(at, prefix.size(), prefix) == 0;
}

// Element nesting of an XML text, with comments, processing instructions, declarations and character data
// passed over; false when it goes deeper than the limit or a markup construct is left open.
bool xmlNestingWithinLimit(std::string_view text) {
  std::size_t depth = 0;
  std::size_t at = text.find('<');
  while (at != std::string_view::npos) {
    std::string_view closing = ">";
    if (startsWith(text, at, "<!--")) {
      closing = "-->";
    } else if (startsWith(text, at, "<![CDATA[")) {
      closing = "]]>";
    } else if (startsWith(text, at, "<?")) {
      closing = "?>";
    }
    const std::size_t end = text.find(closing, at + 1);
    if (end == std::string_view::npos) return false;
    if (closing == ">" && !startsWith(text, at, "<!")) {
      if (text[at + 1] == '/') {
        if (depth > 0) --depth;
      } else if (text[end - 1] != '/' && ++depth > PropertyListLimits::maxDepth) {
        return false;
      }
    }
    at = text.find('<', end + closing.size());
  }
  return true;
}

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPointer = std::unique_ptr<void, PlistDeleter>;

struct MallocDeleter {
  void operator()(void* memory) const { std::free(memory); }
};

}  // namespace

std::optional<PropertyListTexts> readPropertyListTexts(std::string_view bytes) {
  if (bytes.size() > PropertyListLimits::maxBytes) return std::nullopt;
  const bool binary = bytes.substr(0, kBinaryMagic.size()) == kBinaryMagic;
  if (binary ? !BinaryStructureCheck(bytes).passes() : !xmlNestingWithinLimit(bytes)) return std::nullopt;
  // XML allows no NUL character; the parser would cut a key short at one and read it as another key.
  if (!binary && bytes.find('\0') != std::string_view::npos) return std::nullopt;

  plist_t parsed = nullptr;
  const auto length = static_cast<std::uint32_t>(bytes.size());
  if (binary) {
    plist_from_bin(bytes.data(), length, &parsed);
  } else {
    plist_from_xml(bytes.data(), length, &parsed);
  }
  const PlistPointer root(parsed);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) return std::nullopt;

  PropertyListTexts texts;
  plist_dict_iter rawIterator = nullptr;
  plist_dict_new_iter(root.get(), &rawIterator);
  const std::unique_ptr<void, MallocDeleter> iterator(rawIterator);
  for (;;) {
    char* rawKey = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(root.get(), rawIterator, &rawKey, &value);
    const std::unique_ptr<char, MallocDeleter> key(rawKey);
    if (value == nullptr) break;
    if (rawKey == nullptr || plist_get_node_type(value) != PLIST_STRING) continue;
    std::uint64_t valueLength = 0;
    const char* valueText = plist_get_string_ptr(value, &valueLength);
    if (valueText == nullptr) continue;
    const std::string_view keyView(rawKey);
    const std::string_view valueView(valueText, valueLength);
    if (!isValidUtf8(keyView) || !isValidUtf8(valueView)) continue;
    texts.emplace(keyView, valueView);
  }
  return texts;
}

}  // namespace platform
