// Built-in defaults of the settings that have no obvious value.
#pragma once

// Two public resolvers, by host name, so that the defaults keep working
// when their addresses change.
inline constexpr char kDefaultPrimaryDNS[] = "dns.google";
inline constexpr char kDefaultSecondaryDNS[] = "one.one.one.one";
// A sender at a domain reserved for examples: it can never belong to
// anybody, which is what CLibControl::IsDefaultEmail tells the host.
inline constexpr char kDefaultYourEmail[] = "verify@example.com";
