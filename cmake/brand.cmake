# Brand settings: the values that make one build a particular service's client.
# Override any of them at configure time, e.g. -DTAVO_BRAND_MIXED_PORT=7890.
set(TAVO_BRAND_NAME "Tavo" CACHE STRING "display name")
set(TAVO_BRAND_SLUG "tavo" CACHE STRING "lower-case name (data and runtime directories)")
set(TAVO_BRAND_CLI_NAME "tavo-cli" CACHE STRING "command name")
set(TAVO_BRAND_UA_PREFIX "TavoClientFor" CACHE STRING "User-Agent product prefix")
set(TAVO_BRAND_API_BASE "https://api.tavo.example" CACHE STRING "default service API origin")
set(TAVO_BRAND_SEG_PASSPORT "portal" CACHE STRING "API path segment of the sign-in endpoints")
set(TAVO_BRAND_SEG_USER "access" CACHE STRING "API path segment of the account endpoints")
set(TAVO_BRAND_MIXED_PORT "7688" CACHE STRING "port of the core's mixed HTTP+SOCKS5 listener")
set(TAVO_BRAND_CONTROLLER_PORT "9688" CACHE STRING "port of the core's REST controller")
set(TAVO_BRAND_MANIFEST_URL "https://downloads.tavo.example/cli/version.json" CACHE STRING "update manifest URL")
set(TAVO_BRAND_STRIP_TAGS "1" CACHE STRING "1 when node names carry operator tags")
set(TAVO_BRAND_ENV_PREFIX "TAVO" CACHE STRING "prefix of every environment variable")
set(TAVO_BRAND_OVERSEAS_DNS "https://1.1.1.1/dns-query,https://8.8.8.8/dns-query" CACHE STRING "real-IP DNS: the two overseas DNS-over-HTTPS resolvers, by IP literal, comma-separated")
set(TAVO_BRAND_FOREIGN_DOMAINS "google.cn,gstatic.com" CACHE STRING "real-IP DNS: two domains resolved overseas unless rules send them DIRECT, comma-separated")
set(TAVO_BRAND_DELAY_TEST_URL "http://www.gstatic.com/generate_204" CACHE STRING "node test through the core: a plain HTTP URL answered with 204 No Content")
set(TAVO_BRAND_CN_RULESET_URL "https://cdn.jsdelivr.net/gh/MetaCubeX/meta-rules-dat@meta/geo/geosite/cn.mrs" CACHE STRING "real-IP DNS: mrs rule set of domestic domains")

# Emits a C++ string literal of a cache value, escaped, into the generated header.
function(tavo_cxx_literal out value)
  string(REPLACE "\\" "\\\\" value "${value}")
  string(REPLACE "\"" "\\\"" value "${value}")
  set(${out} "\"${value}\"" PARENT_SCOPE)
endfunction()

foreach(_v NAME SLUG CLI_NAME UA_PREFIX API_BASE SEG_PASSPORT SEG_USER MIXED_PORT
           CONTROLLER_PORT MANIFEST_URL STRIP_TAGS ENV_PREFIX OVERSEAS_DNS FOREIGN_DOMAINS CN_RULESET_URL DELAY_TEST_URL)
  tavo_cxx_literal(TAVO_LIT_${_v} "${TAVO_BRAND_${_v}}")
endforeach()
tavo_cxx_literal(TAVO_LIT_VERSION "${TAVO_VERSION}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/brand_config.h.in ${CMAKE_BINARY_DIR}/generated/brand_config.h @ONLY)
