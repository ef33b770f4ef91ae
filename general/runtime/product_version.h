// Product versions: dotted texts of two to four numbers, parsed, validated,
// formatted and compared part by part (validity and text play no part in
// comparisons). The process-wide versions start invalid with empty texts;
// in the server only orvexVersionID ever gets a value.
#pragma once

#include <string>

class ProductVersionID {
public:
    ProductVersionID() = default;
    ProductVersionID(int major, int minor, int release, int patch);  // text "%d.%d.%d.%d"
    explicit ProductVersionID(const std::string& text);

    // Parses two to four numbers; missing ones become 0 and the text is kept
    // as given. On failure the version is invalid and the text unchanged.
    bool setString(const std::string& text);
    static bool validString(const std::string& text);

    const std::string& getString() const { return text_; }
    int getMajor() const { return major_; }
    int getMinor() const { return minor_; }
    int getRelease() const { return release_; }
    int getPatch() const { return patch_; }
    bool isValid() const { return valid_; }

    bool operator<(const ProductVersionID& other) const;
    bool operator==(const ProductVersionID& other) const;
    bool operator!=(const ProductVersionID& other) const;
    bool operator>(const ProductVersionID& other) const;
    bool operator<=(const ProductVersionID& other) const;
    bool operator>=(const ProductVersionID& other) const;

private:
    bool valid_ = false;
    int major_ = 0;
    int minor_ = 0;
    int release_ = 0;
    int patch_ = 0;
    std::string text_;
};

// The build's product version and build number.
inline constexpr int OrvexMajorVersion = 9;
inline constexpr int OrvexMinorVersion = 5;
inline constexpr int OrvexReleaseVersion = 0;
inline constexpr int OrvexPatchVersion = 7;
inline constexpr char OrvexVersionText[] = "9.5.0.7";
inline constexpr int OrvexBuildNumber = 95191;

extern ProductVersionID exeVersionID;
extern ProductVersionID libVersionID;
extern ProductVersionID orvexVersionID;  // the product version
extern ProductVersionID orvexdVersionID;  // the server version
extern ProductVersionID minExeVersionID;
extern ProductVersionID minLibVersionID;
