/*
 * Encodes a property list in memory as a list of finished objects. Each add call appends one
 * object and returns its index, which arrays and dictionaries store as a reference, so children
 * are normally added before their parents. build then joins the header, the objects, a table of
 * their offsets and the trailer. References are not checked, which is what lets a test point them
 * anywhere.
 */
#pragma once
// Writes binary property lists ("bplist00") object by object, so tests can make well-formed ones without a
// library and hostile ones (shared children, cycles, deep nesting) on purpose. Header only.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace kavex::test {

class BinaryPropertyListBuilder {
 public:
  using Reference = std::uint32_t;

  Reference addString(const std::string& ascii) { return add(header(0x5, ascii.size()) + ascii); }
  Reference addUtf16String(const std::u16string& text) {
    // The count is in UTF-16 units, so a character outside the basic plane counts as two.
    std::string object = header(0x6, text.size());
    for (const char16_t unit : text) object += bigEndian(unit, 2);
    return add(object);
  }
  Reference addArray(const std::vector<Reference>& items) {
    std::string object = header(0xA, items.size());
    for (const Reference item : items) object += bigEndian(item, 4);
    return add(object);
  }
  Reference addDictionary(const std::vector<std::pair<Reference, Reference>>& entries) {
    std::string object = header(0xD, entries.size());
    // The format wants all key references first and then all value references, not pairs.
    for (const auto& entry : entries) object += bigEndian(entry.first, 4);
    for (const auto& entry : entries) object += bigEndian(entry.second, 4);
    return add(object);
  }
  // A placeholder whose contents are set later, for references to objects not made yet (cycles).
  Reference reserve() { return add(std::string()); }
  void replaceWithArray(Reference at, const std::vector<Reference>& items) {
    // The array is encoded at the end, copied into the reserved slot and removed again, so earlier
    // references stay valid. With slot 0 and items {0}, object 0 becomes an array that contains
    // itself.
    const Reference made = addArray(items);
    objects_[at] = objects_[made];
    objects_.pop_back();
  }

  std::string build(Reference top) const {
    std::string bytes = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const std::string& object : objects_) {
      // Offsets count from the start of the file, so the first object is at 8, after the header.
      offsets.push_back(bytes.size());
      bytes += object;
    }
    const std::uint64_t tableOffset = bytes.size();
    for (const std::uint64_t offset : offsets) bytes += bigEndian(offset, 4);
    // The trailer is 32 bytes: six zeros, two widths and three 8-byte numbers.
    bytes += std::string(6, '\0');
    bytes += '\x04';  // offset width
    bytes += '\x04';  // reference width
    bytes += bigEndian(objects_.size(), 8) + bigEndian(top, 8) + bigEndian(tableOffset, 8);
    return bytes;
  }

  // A dictionary of ASCII texts, the common case.
  static std::string dictionaryOfTexts(const std::vector<std::pair<std::string, std::string>>& entries) {
    BinaryPropertyListBuilder builder;
    std::vector<std::pair<Reference, Reference>> references;
    for (const auto& [key, value] : entries)
      references.emplace_back(builder.addString(key), builder.addString(value));
    return builder.build(builder.addDictionary(references));
  }

 private:
  static std::string bigEndian(std::uint64_t value, int width) {
    std::string bytes;
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
      bytes += static_cast<char>((value >> shift) & 0xFF);
    return bytes;
  }
  static std::string header(unsigned type, std::size_t count) {
    // A count below 15 fits in the low half of the marker: three ASCII characters give 0x53. From
    // 15 on, that half is 0xF and a 4-byte integer follows: 20 characters give 5F 12 00 00 00 14.
    if (count < 15) return std::string(1, static_cast<char>((type << 4) | count));
    return std::string(1, static_cast<char>((type << 4) | 0xF)) + '\x12' + bigEndian(count, 4);
  }
  Reference add(std::string object) {
    objects_.push_back(std::move(object));
    return static_cast<Reference>(objects_.size() - 1);
  }

  std::vector<std::string> objects_;
};

}  // namespace kavex::test
