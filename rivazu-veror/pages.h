#pragma once

// The service's web pages for people: a photo with its links ready to copy, and an album as a grid of
// thumbnails. Plain HTML and CSS in Russian; every text that came from a user is escaped here.

#include <string>
#include <vector>

namespace photoservice {

struct PhotoPage {
    std::string title;    // the photo's file name as uploaded
    std::string pageUrl;  // this page's own address, as the photo's entry gives it
    std::string imageUrl; // the rendition shown on the page
    std::string albumUrl; // the album's page; "" for an unlisted album, which the page does not name
    std::string albumTitle;
    // Direct links as the uploader gives them: the rendition's address followed by ".jpg".
    std::string small, medium, large, original;
};

struct AlbumPage {
    std::string title;
    std::string author;
    struct Photo {
        std::string pageUrl;
        std::string thumbnailUrl;
        std::string title;
    };
    std::vector<Photo> photos;
};

// The forum code the uploader offers for one photo: the image, linking to the photo's page.
std::string bbCode(const std::string& pageUrl, const std::string& imageUrl);
// The same for a web page: the image with its title as alternative text, escaped for HTML.
std::string htmlCode(const std::string& pageUrl, const std::string& imageUrl, const std::string& title);
// The same in Markdown: the title's brackets and backslashes escaped and its line breaks made spaces, and
// the characters that would end an address in Markdown percent-encoded.
std::string markdownCode(const std::string& pageUrl, const std::string& imageUrl, const std::string& title);

std::string photoPageHtml(const PhotoPage& page);
std::string albumPageHtml(const AlbumPage& page);

} // namespace photoservice
