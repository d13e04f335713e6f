// mihomo-config: the stand-in core's configuration loader. It reads a configuration the way the
// real core does (gopkg.in/yaml.v3 into typed fields, then the proxies, providers, groups and
// rules with the core's checks and error texts) and prints what the stand-in needs as JSON.
//
//	mihomo-config HOME FILE
//
// Exit 0 with the JSON on standard output; exit 1 with the core's error text on standard output.
// Problems the real core only logs (a provider file that cannot be read, a deprecated group
// type) are written as lines to standard error either way.
package main

import (
	"crypto/md5"
	"encoding/json"
	"errors"
	"fmt"
	"net"
	"net/netip"
	"os"
	"path/filepath"
	"regexp"
	"sort"
	"strconv"
	"strings"
	"time"

	"gopkg.in/yaml.v3"
)

// ---- the typed top level (fields whose types the core enforces) -----------------------------

// A word from a fixed set, in any case; anything else is the core's "invalid mode" (its mode
// and log-level parsers share the text).
func lowerWord(n *yaml.Node, allowed ...string) (string, error) {
	var s string
	if err := n.Decode(&s); err != nil {
		return "", err
	}
	for _, a := range allowed {
		if strings.ToLower(s) == a {
			return a, nil
		}
	}
	return "", errors.New("invalid mode")
}

type tunnelMode string

func (m *tunnelMode) UnmarshalYAML(n *yaml.Node) error {
	w, err := lowerWord(n, "rule", "global", "direct")
	*m = tunnelMode(w)
	return err
}

type logLevel string

func (l *logLevel) UnmarshalYAML(n *yaml.Node) error {
	w, err := lowerWord(n, "debug", "info", "warning", "error", "silent")
	*l = logLevel(w)
	return err
}

type rawFallbackFilter struct {
	GeoIP     bool     `yaml:"geoip"`
	GeoIPCode string   `yaml:"geoip-code"`
	IPCIDR    []string `yaml:"ipcidr"`
	Domain    []string `yaml:"domain"`
	GeoSite   []string `yaml:"geosite"`
}

type rawDNS struct {
	Enable                bool              `yaml:"enable"`
	PreferH3              bool              `yaml:"prefer-h3"`
	IPv6                  bool              `yaml:"ipv6"`
	IPv6Timeout           uint              `yaml:"ipv6-timeout"`
	UseHosts              bool              `yaml:"use-hosts"`
	UseSystemHosts        bool              `yaml:"use-system-hosts"`
	RespectRules          bool              `yaml:"respect-rules"`
	NameServer            []string          `yaml:"nameserver"`
	Fallback              []string          `yaml:"fallback"`
	FallbackFilter        rawFallbackFilter `yaml:"fallback-filter"`
	Listen                string            `yaml:"listen"`
	EnhancedMode          string            `yaml:"enhanced-mode"`
	FakeIPRange           string            `yaml:"fake-ip-range"`
	FakeIPFilter          []string          `yaml:"fake-ip-filter"`
	FakeIPFilterMode      string            `yaml:"fake-ip-filter-mode"`
	DefaultNameserver     []string          `yaml:"default-nameserver"`
	CacheAlgorithm        string            `yaml:"cache-algorithm"`
	NameServerPolicy      yaml.Node         `yaml:"nameserver-policy"`
	ProxyServerNameserver []string          `yaml:"proxy-server-nameserver"`
	DirectNameServer      []string          `yaml:"direct-nameserver"`
	DirectFollowPolicy    bool              `yaml:"direct-nameserver-follow-policy"`
}

type rawTun struct {
	Enable              bool     `yaml:"enable"`
	Device              string   `yaml:"device"`
	Stack               string   `yaml:"stack"`
	DNSHijack           []string `yaml:"dns-hijack"`
	AutoRoute           bool     `yaml:"auto-route"`
	AutoRedirect        bool     `yaml:"auto-redirect"`
	RouteExclude        []string `yaml:"route-exclude-address"`
	AutoDetectInterface bool     `yaml:"auto-detect-interface"`
	MTU                 uint32   `yaml:"mtu"`
	StrictRoute         bool     `yaml:"strict-route"`
	Inet4Address        []string `yaml:"inet4-address"`
	Inet6Address        []string `yaml:"inet6-address"`
	RouteAddress        []string `yaml:"route-address"`
	UDPTimeout          int64    `yaml:"udp-timeout"`
	FileDescriptor      int      `yaml:"file-descriptor"`
}

type rawSniffer struct {
	Enable          bool           `yaml:"enable"`
	OverrideDest    bool           `yaml:"override-destination"`
	Sniffing        []string       `yaml:"sniffing"`
	ForceDomain     []string       `yaml:"force-domain"`
	SkipSrcAddress  []string       `yaml:"skip-src-address"`
	SkipDstAddress  []string       `yaml:"skip-dst-address"`
	SkipDomain      []string       `yaml:"skip-domain"`
	Ports           []string       `yaml:"port-whitelist"`
	ForceDNSMapping bool           `yaml:"force-dns-mapping"`
	ParsePureIP     bool           `yaml:"parse-pure-ip"`
	Sniff           map[string]any `yaml:"sniff"`
}

type rawProfile struct {
	StoreSelected bool `yaml:"store-selected"`
	StoreFakeIP   bool `yaml:"store-fake-ip"`
}

type rawConfig struct {
	Port               int               `yaml:"port"`
	SocksPort          int               `yaml:"socks-port"`
	RedirPort          int               `yaml:"redir-port"`
	TProxyPort         int               `yaml:"tproxy-port"`
	MixedPort          int               `yaml:"mixed-port"`
	AllowLan           bool              `yaml:"allow-lan"`
	BindAddress        string            `yaml:"bind-address"`
	LanAllowedIPs      []string          `yaml:"lan-allowed-ips"`
	LanDisAllowedIPs   []string          `yaml:"lan-disallowed-ips"`
	Mode               tunnelMode        `yaml:"mode"`
	UnifiedDelay       bool              `yaml:"unified-delay"`
	LogLevel           logLevel          `yaml:"log-level"`
	IPv6               bool              `yaml:"ipv6"`
	ExternalController string            `yaml:"external-controller"`
	ExternalUI         string            `yaml:"external-ui"`
	Secret             string            `yaml:"secret"`
	Interface          string            `yaml:"interface-name"`
	RoutingMark        int               `yaml:"routing-mark"`
	GeodataMode        bool              `yaml:"geodata-mode"`
	TCPConcurrent      bool              `yaml:"tcp-concurrent"`
	FindProcessMode    string            `yaml:"find-process-mode"`
	GlobalUA           string            `yaml:"global-ua"`
	KeepAliveIdle      int               `yaml:"keep-alive-idle"`
	KeepAliveInterval  int               `yaml:"keep-alive-interval"`
	DisableKeepAlive   bool              `yaml:"disable-keep-alive"`
	GeoXUrl            map[string]string `yaml:"geox-url"`
	Profile            rawProfile        `yaml:"profile"`
	DNS                rawDNS            `yaml:"dns"`
	Tun                rawTun            `yaml:"tun"`
	Sniffer            rawSniffer        `yaml:"sniffer"`
	Hosts              map[string]any    `yaml:"hosts"`
	Listeners          []map[string]any  `yaml:"listeners"`

	ProxyProvider map[string]map[string]any `yaml:"proxy-providers"`
	RuleProvider  map[string]map[string]any `yaml:"rule-providers"`
	Proxy         []map[string]any          `yaml:"proxies"`
	ProxyGroup    []map[string]any          `yaml:"proxy-groups"`
	Rule          []string                  `yaml:"rules"`
	SubRules      map[string][]string       `yaml:"sub-rules"`
}

func defaultRawConfig() *rawConfig {
	return &rawConfig{
		AllowLan:      false,
		BindAddress:   "*",
		Mode:          "rule",
		LogLevel:      "info",
		IPv6:          true,
		LanAllowedIPs: []string{"0.0.0.0/0", "::/0"},
		Profile:       rawProfile{StoreSelected: true},
		DNS:           rawDNS{FallbackFilter: rawFallbackFilter{GeoIP: true, GeoIPCode: "CN"}},
		Hosts:         map[string]any{},
	}
}

// ---- what the stand-in is given --------------------------------------------------------------

type outNode struct {
	Name        string `json:"name"`
	Type        string `json:"type"`
	API         string `json:"api"`
	Server      string `json:"server"`
	Port        int    `json:"port"`
	UDP         bool   `json:"udp"`
	DialerProxy string `json:"dialer-proxy"`
	Username    string `json:"username"`
	Password    string `json:"password"`
	Provider    string `json:"provider"`
}

type outGroup struct {
	Name    string   `json:"name"`
	Type    string   `json:"type"`
	API     string   `json:"api"`
	Members []string `json:"members"`
	URL     string   `json:"url"`
}

type outRule struct {
	Line      string `json:"line"`
	Type      string `json:"type"`
	Payload   string `json:"payload"`
	Target    string `json:"target"`
	NoResolve bool   `json:"no-resolve"`
}

type outTun struct {
	Enable       bool `json:"enable"`
	AutoRedirect bool `json:"auto-redirect"`
}

// A listener of the "listeners" list, as the core opens it.
type outListener struct {
	Name   string `json:"name"`
	Type   string `json:"type"`
	Listen string `json:"listen"`
	Port   int    `json:"port"`
	UDP    bool   `json:"udp"`
}

type outDNS struct {
	Enable bool   `json:"enable"`
	Listen string `json:"listen"`
}

type output struct {
	RedirPort     int           `json:"redir-port"`
	TProxyPort    int           `json:"tproxy-port"`
	Listeners     []outListener `json:"listeners"`
	DNS           outDNS        `json:"dns"`
	LanAllowed    []string      `json:"lan-allowed-ips"`
	LanDisallowed []string      `json:"lan-disallowed-ips"`
	Tun           outTun        `json:"tun"`
	MixedPort     int           `json:"mixed-port"`
	AllowLan      bool          `json:"allow-lan"`
	BindAddress   string        `json:"bind-address"`
	Mode          string        `json:"mode"`
	LogLevel      string        `json:"log-level"`
	IPv6          bool          `json:"ipv6"`
	Controller    string        `json:"external-controller"`
	Secret        string        `json:"secret"`
	StoreSelected bool          `json:"store-selected"`
	Proxies       []outNode     `json:"proxies"`
	Providers     []outNode     `json:"provider-proxies"`
	Groups        []outGroup    `json:"groups"`
	Rules         []outRule     `json:"rules"`
	// Rule and proxy providers fetched by URL: the core opens no listener before their first
	// load has ended.
	URLProviders int `json:"url-providers"`
}

// YAML proxy type -> the type word of the API (also what exclude-type compares against).
var typeWords = map[string]string{
	"ss": "Shadowsocks", "ssr": "ShadowsocksR", "socks5": "Socks5", "http": "Http", "vmess": "Vmess",
	"vless": "Vless", "snell": "Snell", "trojan": "Trojan", "hysteria": "Hysteria", "hysteria2": "Hysteria2",
	"wireguard": "WireGuard", "tuic": "Tuic", "direct": "Direct", "reject": "Reject", "dns": "Dns",
	"ssh": "Ssh", "mieru": "Mieru",
}

var groupWords = map[string]string{
	"select": "Selector", "url-test": "URLTest", "fallback": "Fallback", "load-balance": "LoadBalance", "relay": "Relay",
}

var builtins = []struct{ name, word string }{
	{"DIRECT", "Direct"}, {"REJECT", "Reject"}, {"REJECT-DROP", "RejectDrop"}, {"PASS", "Pass"}, {"COMPATIBLE", "Compatible"},
}

func warn(format string, args ...any) { fmt.Fprintf(os.Stderr, format+"\n", args...) }

// ---- scalars as the core's weakly typed decoder reads them -----------------------------------

func text(v any) string {
	switch x := v.(type) {
	case nil:
		return ""
	case string:
		return x
	case bool:
		return strconv.FormatBool(x)
	case int:
		return strconv.Itoa(x)
	case float64:
		return strconv.FormatFloat(x, 'f', -1, 64)
	}
	return fmt.Sprint(v)
}

func integer(v any) int {
	switch x := v.(type) {
	case int:
		return x
	case float64:
		return int(x)
	case string:
		n, _ := strconv.Atoi(x)
		return n
	}
	return 0
}

func boolean(v any) bool {
	switch x := v.(type) {
	case bool:
		return x
	case string:
		b, _ := strconv.ParseBool(x)
		return b
	case int:
		return x != 0
	}
	return false
}

// A list of texts; ok is false when the value is not a list of scalars.
func texts(v any) ([]string, bool) {
	if v == nil {
		return nil, true
	}
	list, isList := v.([]any)
	if !isList {
		return nil, false
	}
	out := make([]string, 0, len(list))
	for _, e := range list {
		switch e.(type) {
		case map[string]any, []any:
			return nil, false
		}
		out = append(out, text(e))
	}
	return out, true
}

// ---- name filters (the core compiles them with regexp2) -------------------------------------

// A compiled name filter: Go's regexp where it reads the pattern, else the backtracking engine
// of backtrack.go (look-around, inline flags).
type matcher struct {
	re *regexp.Regexp
	bt *reNode
}

func compileFilter(pattern string) (matcher, error) {
	if re, err := regexp.Compile(pattern); err == nil {
		return matcher{re: re}, nil
	}
	bt, err := compileBacktrack(pattern)
	if err != nil {
		return matcher{}, fmt.Errorf("the stand-in cannot compile the filter %q: %v", pattern, err)
	}
	return matcher{bt: bt}, nil
}

func (m matcher) match(s string) bool {
	if m.bt != nil {
		return matchBacktrack(m.bt, s)
	}
	return m.re.MatchString(s)
}

func compileFilters(spec string) ([]matcher, error) {
	if spec == "" {
		return nil, nil
	}
	var out []matcher
	for _, f := range strings.Split(spec, "`") {
		m, err := compileFilter(f)
		if err != nil {
			return nil, err
		}
		out = append(out, m)
	}
	return out, nil
}

// ---- proxies ---------------------------------------------------------------------------------

// The option fields the core's decoder requires (no omitempty in its option records), by type.
var requiredFields = map[string][]string{
	"ss":     {"name", "server", "port", "password", "cipher"},
	"vmess":  {"name", "server", "port", "uuid", "alterId", "cipher"},
	"vless":  {"name", "server", "port", "uuid"},
	"trojan": {"name", "server", "port", "password"},
	"socks5": {"name", "server", "port"},
	"http":   {"name", "server", "port"},
}

// The methods the core's shadowsocks library knows.
var ssCiphers = map[string]bool{}

func init() {
	for _, c := range strings.Fields(`none plain dummy aes-128-gcm aes-192-gcm aes-256-gcm chacha20-ietf-poly1305
		xchacha20-ietf-poly1305 aes-128-ccm aes-192-ccm aes-256-ccm 2022-blake3-aes-128-gcm
		2022-blake3-aes-256-gcm 2022-blake3-chacha20-poly1305 aes-128-ctr aes-192-ctr aes-256-ctr aes-128-cfb
		aes-192-cfb aes-256-cfb rc4-md5 chacha20-ietf xchacha20 chacha20 rc4 lea-128-gcm lea-192-gcm lea-256-gcm`) {
		ssCiphers[c] = true
	}
}

// The option record decoded as the core's structure decoder does it (weakly typed, keys matched
// without regard to case and with "_" as "-"): a port must read as an integer, and every
// required field must be there; the errors joined with "," in the decoder's order.
func checkFields(t string, mapping map[string]any) error {
	var errs []string
	find := func(key string) (any, bool) {
		if v, ok := mapping[key]; ok {
			return v, true
		}
		for k, v := range mapping {
			if strings.EqualFold(strings.ReplaceAll(k, "_", "-"), key) {
				return v, true
			}
		}
		return nil, false
	}
	var unset []string
	for _, f := range requiredFields[t] {
		v, ok := find(f)
		if !ok {
			unset = append(unset, f)
			continue
		}
		if f == "port" || f == "alterId" {
			switch x := v.(type) {
			case int, float64, nil:
			case string:
				if _, err := strconv.ParseInt(x, 0, 64); err != nil {
					errs = append(errs, fmt.Sprintf("cannot parse '%s' as int: %s", f, err))
				}
			default:
				errs = append(errs, fmt.Sprintf("'%s' expected type 'int', got unconvertible type '%T'", f, v))
			}
		}
	}
	if len(unset) > 0 {
		sort.Strings(unset)
		errs = append(errs, fmt.Sprintf("'' has unset fields: %s", strings.Join(unset, ", ")))
	}
	if len(errs) > 0 {
		return errors.New(strings.Join(errs, ","))
	}
	if t == "ss" {
		if cipher := text(mapping["cipher"]); !ssCiphers[cipher] {
			addr := net.JoinHostPort(text(mapping["server"]), strconv.Itoa(integer(mapping["port"])))
			return fmt.Errorf("ss %s cipher: %s initialize error: unknown method: %s", addr, cipher, cipher)
		}
	}
	return nil
}

func parseProxy(mapping map[string]any) (outNode, error) {
	t, ok := mapping["type"].(string)
	if !ok {
		return outNode{}, errors.New("missing type")
	}
	word, known := typeWords[t]
	if !known {
		return outNode{}, fmt.Errorf("unsupport proxy type: %s", t)
	}
	if err := checkFields(t, mapping); err != nil {
		return outNode{}, err
	}
	return outNode{
		Name:        text(mapping["name"]),
		Type:        t,
		API:         word,
		Server:      text(mapping["server"]),
		Port:        integer(mapping["port"]),
		UDP:         boolean(mapping["udp"]) || t == "direct",
		DialerProxy: text(mapping["dialer-proxy"]),
		Username:    text(mapping["username"]),
		Password:    text(mapping["password"]),
	}, nil
}

// ---- proxy providers -------------------------------------------------------------------------

type provider struct {
	name    string
	proxies []outNode
}

func resolvePath(home, p string) string {
	if filepath.IsAbs(p) {
		return p
	}
	return filepath.Join(home, p)
}

// Checks a provider the way the core parses it; its proxies are read the way the core loads them
// when the configuration is applied (failures there are only logged).
func parseProvider(home, name string, m map[string]any) (provider, error) {
	pd := provider{name: name}
	vehicle := text(m["type"])
	var content []byte
	switch vehicle {
	case "file":
		path := resolvePath(home, text(m["path"]))
		data, err := os.ReadFile(path)
		if err != nil {
			warn("initial proxy provider %s error: %v", name, err)
			return pd, nil
		}
		content = data
	case "http":
		// Never downloaded here: what the core would have saved at its path is read, if present
		// (by default "proxies/" and the MD5 of the URL, under the home directory).
		path := text(m["path"])
		if path == "" {
			path = filepath.Join("proxies", fmt.Sprintf("%x", md5.Sum([]byte(text(m["url"])))))
		}
		path = resolvePath(home, path)
		if rel, err := filepath.Rel(home, path); err != nil || rel == ".." || strings.HasPrefix(rel, "../") {
			return pd, fmt.Errorf("path is not subpath of home directory: %s", path)
		}
		data, err := os.ReadFile(path)
		if err != nil {
			warn("initial proxy provider %s error: the stand-in does not download (%v)", name, err)
			return pd, nil
		}
		content = data
	case "inline":
	default:
		return pd, fmt.Errorf("unsupported vehicle type: %s", vehicle)
	}

	var mappings []map[string]any
	if vehicle == "inline" {
		list, _ := m["payload"].([]any)
		for _, e := range list {
			if mm, ok := e.(map[string]any); ok {
				mappings = append(mappings, mm)
			}
		}
	} else {
		var schema struct {
			Proxies []map[string]any `yaml:"proxies"`
		}
		if err := yaml.Unmarshal(content, &schema); err != nil {
			warn("initial proxy provider %s error: %v", name, err)
			return pd, nil
		}
		mappings = schema.Proxies
	}

	filters, err := compileFilters(text(m["filter"]))
	if err != nil {
		return pd, err
	}
	excludes, err := compileFilters(text(m["exclude-filter"]))
	if err != nil {
		return pd, err
	}
	var excludeTypes []string
	if s := text(m["exclude-type"]); s != "" {
		excludeTypes = strings.Split(s, "|")
	}
	prefix, suffix := "", ""
	if o, ok := m["override"].(map[string]any); ok {
		prefix, suffix = text(o["additional-prefix"]), text(o["additional-suffix"])
	}
	for idx, mapping := range mappings {
		name := text(mapping["name"])
		if len(filters) > 0 && !anyMatch(filters, name) {
			continue
		}
		if anyMatch(excludes, name) || typeExcluded(excludeTypes, text(mapping["type"])) {
			continue
		}
		n, err := parseProxy(mapping)
		if err != nil {
			warn("initial proxy provider %s error: proxy %d error: %v", pd.name, idx, err)
			pd.proxies = nil
			return pd, nil
		}
		n.Name = prefix + n.Name + suffix
		n.Provider = pd.name
		pd.proxies = append(pd.proxies, n)
	}
	return pd, nil
}

func anyMatch(ms []matcher, s string) bool {
	for _, m := range ms {
		if m.match(s) {
			return true
		}
	}
	return false
}

func typeExcluded(excluded []string, yamlType string) bool {
	word := typeWords[yamlType]
	for _, e := range excluded {
		if strings.EqualFold(e, word) {
			return true
		}
	}
	return false
}

// ---- groups ----------------------------------------------------------------------------------

// Orders the groups so that every group comes after the groups it contains; a loop is an error.
func dagSort(groups []map[string]any) ([]map[string]any, error) {
	type node struct {
		indegree int
		data     map[string]any
		members  []string
	}
	graph := map[string]*node{}
	var order []string
	touch := func(n string) *node {
		if graph[n] == nil {
			graph[n] = &node{}
			order = append(order, n)
		}
		return graph[n]
	}
	for _, g := range groups {
		name := text(g["name"])
		n := touch(name)
		if n.data != nil {
			return nil, fmt.Errorf("ProxyGroup %s: duplicate group name", name)
		}
		n.data = g
		n.members, _ = texts(g["proxies"])
		for _, m := range n.members {
			if m != name {
				touch(m).indegree++
			}
		}
	}
	sorted := make([]map[string]any, len(groups))
	index := 0
	var queue []string
	for _, n := range order {
		if graph[n].indegree == 0 {
			queue = append(queue, n)
		}
	}
	done := map[string]bool{}
	for len(queue) > 0 {
		name := queue[0]
		queue = queue[1:]
		n := graph[name]
		done[name] = true
		if n.data == nil {
			continue
		}
		index++
		sorted[len(groups)-index] = n.data
		for _, m := range n.members {
			graph[m].indegree--
			if graph[m].indegree == 0 {
				queue = append(queue, m)
			}
		}
	}
	if index == len(groups) {
		return sorted, nil
	}
	var loop []string
	for _, n := range order {
		if !done[n] && graph[n].data != nil {
			loop = append(loop, n)
		}
	}
	return nil, fmt.Errorf("loop is detected in ProxyGroup, please check following ProxyGroups: [%s]", strings.Join(loop, " "))
}

type known struct {
	api       map[string]string // name -> type word, for inline proxies, built-ins and groups parsed so far
	providers map[string]provider
	groups    map[string]bool // groups parsed so far
	allNames  []string        // inline proxies, sorted
	allPds    []string        // providers, sorted
}

// The group's members as the core lists them ("all"), or the core's error.
func parseGroup(g map[string]any, k *known) (outGroup, error) {
	name, _ := g["name"].(string)
	typ, _ := g["type"].(string)
	if name == "" || typ == "" {
		return outGroup{}, errors.New("format error")
	}
	proxies, ok1 := texts(g["proxies"])
	use, ok2 := texts(g["use"])
	if !ok1 || !ok2 {
		return outGroup{}, errors.New("format error")
	}
	filter, excludeFilter, excludeType := text(g["filter"]), text(g["exclude-filter"]), text(g["exclude-type"])
	includeAll := boolean(g["include-all"])
	includeProxies := includeAll || boolean(g["include-all-proxies"])
	includeProviders := includeAll || boolean(g["include-all-providers"])
	filters, err := compileFilters(filter)
	if err != nil {
		return outGroup{}, fmt.Errorf("%s: %w", name, err)
	}
	if includeProviders {
		use = k.allPds
	}
	if includeProxies {
		if len(filters) > 0 {
			for _, p := range k.allNames {
				for _, f := range filters {
					if f.match(p) {
						proxies = append(proxies, p)
					}
				}
			}
		} else {
			proxies = append(proxies, k.allNames...)
		}
		if len(proxies) == 0 && len(use) == 0 {
			proxies = []string{"COMPATIBLE"}
		}
	}
	if len(proxies) == 0 && len(use) == 0 {
		return outGroup{}, fmt.Errorf("%s: `use` or `proxies` missing", name)
	}
	// Members through `use`, each provider filtered by the group's filter.
	var fromProviders [][]outNode
	for _, u := range use {
		pd, ok := k.providers[u]
		if !ok {
			if k.groups[u] {
				return outGroup{}, fmt.Errorf("%s: proxy group %s can't contains in `use`", name, u)
			}
			return outGroup{}, fmt.Errorf("%s: '%s' not found", name, u)
		}
		var kept []outNode
		seen := map[string]bool{}
		if len(filters) == 0 {
			kept = pd.proxies
		} else {
			for _, f := range filters {
				for _, p := range pd.proxies {
					if f.match(p.Name) && !seen[p.Name] {
						seen[p.Name] = true
						kept = append(kept, p)
					}
				}
			}
		}
		fromProviders = append(fromProviders, kept)
	}
	for _, p := range proxies {
		if _, ok := k.api[p]; !ok {
			return outGroup{}, fmt.Errorf("%s: '%s' not found", name, p)
		}
	}
	word, knownType := groupWords[typ]
	if !knownType {
		return outGroup{}, fmt.Errorf("unsupported type: %s", typ)
	}
	if typ == "relay" {
		warn("%s: the relay group is deprecated, use dialer-proxy instead", name)
	}

	type member struct{ name, api string }
	var all []member
	for _, p := range proxies {
		all = append(all, member{p, k.api[p]})
	}
	for _, list := range fromProviders {
		for _, p := range list {
			all = append(all, member{p.Name, p.API})
		}
	}
	if len(use) > 1 && len(filters) > 1 { // members reordered by the filter that picked them
		var reordered []member
		seen := map[string]bool{}
		for _, f := range filters {
			for _, m := range all {
				if f.match(m.name) && !seen[m.name] {
					seen[m.name] = true
					reordered = append(reordered, m)
				}
			}
		}
		for _, m := range all {
			if !seen[m.name] {
				seen[m.name] = true
				reordered = append(reordered, m)
			}
		}
		all = reordered
	}
	excludes, err := compileFilters(excludeFilter)
	if err != nil {
		return outGroup{}, fmt.Errorf("%s: %w", name, err)
	}
	var excludedTypes []string
	if excludeType != "" {
		excludedTypes = strings.Split(excludeType, "|")
	}
	out := outGroup{Name: name, Type: typ, API: word, URL: text(g["url"]), Members: []string{}}
	for _, m := range all {
		skip := anyMatch(excludes, m.name)
		for _, t := range excludedTypes {
			skip = skip || strings.EqualFold(t, m.api)
		}
		if !skip {
			out.Members = append(out.Members, m.name)
		}
	}
	if len(out.Members) == 0 {
		out.Members = []string{"COMPATIBLE"}
	}
	return out, nil
}

// ---- rules -----------------------------------------------------------------------------------

var ruleTypes = map[string]bool{}

func init() {
	for _, t := range strings.Fields(`DOMAIN DOMAIN-SUFFIX DOMAIN-KEYWORD DOMAIN-REGEX GEOSITE GEOIP SRC-GEOIP
		IP-ASN SRC-IP-ASN IP-CIDR IP-CIDR6 SRC-IP-CIDR IP-SUFFIX SRC-IP-SUFFIX SRC-PORT DST-PORT IN-PORT DSCP
		IN-TYPE IN-USER IN-NAME PROCESS-NAME PROCESS-PATH PROCESS-NAME-REGEX PROCESS-PATH-REGEX UID NETWORK
		RULE-SET SUB-RULE AND OR NOT MATCH`) {
		ruleTypes[t] = true
	}
}

// Rules whose target is the last field, the payload everything between.
var targetLast = map[string]bool{"NOT": true, "OR": true, "AND": true, "SUB-RULE": true, "DOMAIN-REGEX": true,
	"PROCESS-NAME-REGEX": true, "PROCESS-PATH-REGEX": true}

// ---- geodata ---------------------------------------------------------------------------------

// The first file of the home directory whose name, without regard to case, is one of the names
// (in the order of a sorted listing, as the core looks).
func findGeoFile(home string, names ...string) bool {
	entries, err := os.ReadDir(home)
	if err != nil {
		return false
	}
	for _, e := range entries {
		for _, n := range names {
			if strings.EqualFold(e.Name(), n) && !e.IsDir() {
				return true
			}
		}
	}
	return false
}

// What a configuration needs from the home directory ("ip", "site" or "asn"), and the core's
// words when the file is missing and cannot be downloaded: the core tries its download (here:
// waits STANDIN_GEODATA_WAIT_MS, as a download that never connects) and then refuses.
func needGeoData(home, kind string, geodataMode bool) error {
	var need []string
	var what string
	switch {
	case kind == "ip" && geodataMode:
		need, what = []string{"GeoIP.dat"}, "GeoIP.dat"
	case kind == "ip":
		need, what = []string{"Country.mmdb", "geoip.db", "geoip.metadb"}, "MMDB"
	case kind == "site":
		need, what = []string{"GeoSite.dat"}, "GeoSite.dat"
	default:
		need, what = []string{"ASN.mmdb"}, "ASN.mmdb"
	}
	if findGeoFile(home, need...) {
		return nil
	}
	warn("Can't find %s, start download", what)
	if ms, err := strconv.Atoi(os.Getenv("STANDIN_GEODATA_WAIT_MS")); err == nil && ms > 0 {
		time.Sleep(time.Duration(ms) * time.Millisecond)
	}
	return fmt.Errorf("can't download %s: Get \"https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/%s\": "+
		"dial tcp: lookup github.com: i/o timeout", what, strings.ToLower(need[len(need)-1]))
}

// The geodata a rule needs: GEOIP and SRC-GEOIP other than LAN, GEOSITE, IP-ASN and
// SRC-IP-ASN; inside AND, OR and NOT every nested rule counts.
func checkGeoData(home string, r outRule, geodataMode bool) error {
	switch r.Type {
	case "GEOIP", "SRC-GEOIP":
		if strings.EqualFold(r.Payload, "lan") {
			return nil
		}
		return needGeoData(home, "ip", geodataMode)
	case "GEOSITE":
		return needGeoData(home, "site", geodataMode)
	case "IP-ASN", "SRC-IP-ASN":
		return needGeoData(home, "asn", geodataMode)
	case "AND", "OR", "NOT":
		for _, m := range nestedRule.FindAllStringSubmatch(r.Payload, -1) {
			nested := outRule{Type: strings.ToUpper(strings.TrimSpace(m[1])), Payload: strings.TrimSpace(m[2])}
			if err := checkGeoData(home, nested, geodataMode); err != nil {
				return err
			}
		}
	}
	return nil
}

var nestedRule = regexp.MustCompile(`\(([^(),]+),([^(),]*)`)

// The DNS section's geodata, as the core's parseDNS loads it: the fallback filter's GeoIP test
// (on by default, only with fallback servers) and "geosite:" keys of the nameserver policy.
func checkDNSGeoData(home string, dns rawDNS, geodataMode bool) error {
	if len(dns.Fallback) != 0 && dns.FallbackFilter.GeoIP && !strings.EqualFold(dns.FallbackFilter.GeoIPCode, "lan") {
		if err := needGeoData(home, "ip", geodataMode); err != nil {
			return fmt.Errorf("load GeoIP dns fallback filter error, %w", err)
		}
	}
	policy := dns.NameServerPolicy
	for i := 0; policy.Kind == yaml.MappingNode && i+1 < len(policy.Content); i += 2 {
		if strings.HasPrefix(strings.ToLower(policy.Content[i].Value), "geosite:") {
			return needGeoData(home, "site", geodataMode)
		}
	}
	return nil
}

func parseRule(i int, line string, names map[string]bool, ruleProviders map[string]map[string]any) (outRule, error) {
	fail := func(why string) (outRule, error) {
		return outRule{}, fmt.Errorf("rules[%d] [%s] error: %s", i, line, why)
	}
	f := strings.Split(line, ",")
	for j := range f {
		f[j] = strings.Trim(f[j], " ")
	}
	r := outRule{Line: line, Type: strings.ToUpper(f[0])}
	var params []string
	l := len(f)
	if targetLast[r.Type] {
		r.Target = f[l-1]
		if l > 2 {
			r.Payload = strings.Join(f[1:l-1], ",")
		}
	} else {
		if l < 2 {
			return fail("format invalid")
		}
		for len(f) < 4 {
			f = append(f, "")
		}
		if r.Type == "MATCH" {
			l = 2
		}
		if l >= 3 {
			l = 3
			r.Payload = f[1]
		}
		r.Target = f[l-1]
		params = f[l:]
	}
	if !names[r.Target] && r.Type != "SUB-RULE" {
		return fail("proxy [" + r.Target + "] not found")
	}
	if !ruleTypes[r.Type] {
		return fail("unsupported rule type " + r.Type)
	}
	if r.Type == "RULE-SET" {
		if _, ok := ruleProviders[r.Payload]; !ok {
			return fail("rule set [" + r.Payload + "] not found")
		}
	}
	if r.Type == "IP-CIDR" || r.Type == "IP-CIDR6" || r.Type == "SRC-IP-CIDR" {
		if _, err := netip.ParsePrefix(r.Payload); err != nil {
			return fail("payloadRule error")
		}
	}
	for _, p := range params {
		r.NoResolve = r.NoResolve || p == "no-resolve" || p == "src"
	}
	return r, nil
}

// ---- the whole configuration -----------------------------------------------------------------

func load(home string, buf []byte) (*output, error) {
	raw := defaultRawConfig()
	if err := yaml.Unmarshal(buf, raw); err != nil {
		return nil, err
	}
	out := &output{
		MixedPort: raw.MixedPort, AllowLan: raw.AllowLan, BindAddress: raw.BindAddress, Mode: string(raw.Mode),
		LogLevel: string(raw.LogLevel), IPv6: raw.IPv6, Controller: raw.ExternalController, Secret: raw.Secret,
		StoreSelected: raw.Profile.StoreSelected, Proxies: []outNode{}, Providers: []outNode{}, Groups: []outGroup{},
		Rules: []outRule{}, Tun: outTun{Enable: raw.Tun.Enable, AutoRedirect: raw.Tun.AutoRedirect},
		LanAllowed: []string{}, LanDisallowed: []string{},
		RedirPort: raw.RedirPort, TProxyPort: raw.TProxyPort, Listeners: []outListener{},
		DNS: outDNS{Enable: raw.DNS.Enable, Listen: raw.DNS.Listen},
	}
	// The core's listener parsing: a type it knows, a name; listen defaults to every address,
	// and socks, mixed, tproxy and shadowsocks listeners take UDP unless told otherwise.
	for idx, m := range raw.Listeners {
		l := outListener{Name: text(m["name"]), Type: text(m["type"]), Listen: text(m["listen"]), UDP: true}
		if _, ok := m["type"].(string); !ok {
			return nil, fmt.Errorf("listener %d: missing type", idx)
		}
		switch l.Type {
		case "socks", "http", "tproxy", "redir", "mixed", "tunnel", "shadowsocks", "vmess", "vless":
		default:
			return nil, fmt.Errorf("unsupport proxy type: %s", l.Type)
		}
		if l.Type == "http" || l.Type == "redir" || l.Type == "tunnel" || l.Type == "vmess" || l.Type == "vless" {
			l.UDP = false
		}
		if u, ok := m["udp"].(bool); ok {
			l.UDP = u
		}
		port, err := strconv.Atoi(text(m["port"]))
		if err != nil || port < 0 || port > 65535 {
			return nil, fmt.Errorf("listener %s: invalid port %q", l.Name, text(m["port"]))
		}
		l.Port = port
		if l.Listen == "" {
			l.Listen = "0.0.0.0"
		}
		out.Listeners = append(out.Listeners, l)
	}
	// The core's parseGeneral and parseTun: every prefix must read, or the start fails.
	for _, list := range []struct {
		key  string
		in   []string
		dest *[]string
	}{{"lan-allowed-ips", raw.LanAllowedIPs, &out.LanAllowed}, {"lan-disallowed-ips", raw.LanDisAllowedIPs, &out.LanDisallowed},
		{"tun.route-exclude-address", raw.Tun.RouteExclude, nil}} {
		for _, p := range list.in {
			prefix, err := netip.ParsePrefix(p)
			if err != nil {
				return nil, fmt.Errorf("parse %s: %w", list.key, err)
			}
			if list.dest != nil {
				*list.dest = append(*list.dest, prefix.Masked().String())
			}
		}
	}

	for _, m := range raw.RuleProvider {
		if text(m["type"]) == "http" {
			out.URLProviders++
		}
	}
	for _, m := range raw.ProxyProvider {
		if text(m["type"]) == "http" {
			out.URLProviders++
		}
	}
	k := &known{api: map[string]string{}, providers: map[string]provider{}, groups: map[string]bool{}}
	for _, b := range builtins {
		k.api[b.name] = b.word
	}
	for idx, mapping := range raw.Proxy {
		n, err := parseProxy(mapping)
		if err != nil {
			return nil, fmt.Errorf("proxy %d: %w", idx, err)
		}
		if _, exists := k.api[n.Name]; exists {
			return nil, fmt.Errorf("proxy %s is the duplicate name", n.Name)
		}
		k.api[n.Name] = n.API
		k.allNames = append(k.allNames, n.Name)
		out.Proxies = append(out.Proxies, n)
	}
	for idx, mapping := range raw.ProxyGroup {
		if _, ok := mapping["name"].(string); !ok {
			return nil, fmt.Errorf("proxy group %d: missing name", idx)
		}
	}
	sorted, err := dagSort(raw.ProxyGroup)
	if err != nil {
		return nil, err
	}
	for name, mapping := range raw.ProxyProvider {
		if name == "default" {
			return nil, errors.New("can not defined a provider called `default`")
		}
		pd, err := parseProvider(home, name, mapping)
		if err != nil {
			return nil, fmt.Errorf("parse proxy provider %s error: %w", name, err)
		}
		k.providers[name] = pd
		k.allPds = append(k.allPds, name)
	}
	sort.Strings(k.allNames)
	sort.Strings(k.allPds)
	for _, name := range k.allPds {
		out.Providers = append(out.Providers, k.providers[name].proxies...)
	}

	parsed := map[string]outGroup{}
	for idx, mapping := range sorted {
		g, err := parseGroup(mapping, k)
		if err != nil {
			return nil, fmt.Errorf("proxy group[%d]: %w", idx, err)
		}
		if _, exists := k.api[g.Name]; exists {
			return nil, fmt.Errorf("proxy group %s: the duplicate name", g.Name)
		}
		k.api[g.Name] = g.API
		k.groups[g.Name] = true
		parsed[g.Name] = g
	}
	for _, mapping := range raw.ProxyGroup {
		out.Groups = append(out.Groups, parsed[mapping["name"].(string)])
	}

	names := map[string]bool{"GLOBAL": true}
	for n := range k.api {
		names[n] = true
	}
	for i, line := range raw.Rule {
		r, err := parseRule(i, line, names, raw.RuleProvider)
		if err != nil {
			return nil, err
		}
		if err := checkGeoData(home, r, raw.GeodataMode); err != nil {
			return nil, fmt.Errorf("rules[%d] [%s] error: %w", i, line, err)
		}
		out.Rules = append(out.Rules, r)
	}
	if err := checkDNSGeoData(home, raw.DNS, raw.GeodataMode); err != nil {
		return nil, err
	}
	return out, nil
}

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: mihomo-config HOME FILE")
		os.Exit(2)
	}
	buf, err := os.ReadFile(os.Args[2])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	out, err := load(os.Args[1], buf)
	if err != nil {
		fmt.Print(err.Error())
		os.Exit(1)
	}
	if err := json.NewEncoder(os.Stdout).Encode(out); err != nil {
		os.Exit(1)
	}
}
