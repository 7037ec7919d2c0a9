#pragma once
// The web pages the app's screens link to: the terms and privacy policy of
// the consent screen, the download page of the update banner and the
// IP-information page of the connected view. They are the only links the
// app opens in a browser (links/links.h).

namespace lumaris::app::own_pages {

inline constexpr auto kTerms = "https://lumaris.app/terms";
inline constexpr auto kPrivacy = "https://lumaris.app/privacy";
inline constexpr auto kDownload = "https://lumaris.app/download";
inline constexpr auto kIpInformation = "https://ip8.com/";

inline constexpr const char *kAll[] = {kTerms, kPrivacy, kDownload, kIpInformation};

} // namespace lumaris::app::own_pages
