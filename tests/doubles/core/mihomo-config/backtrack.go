package main

// The core compiles group and provider filters with a backtracking engine in the .NET dialect
// (look-ahead, look-behind, inline flags scoped to their group, Unicode \w \d \s \b). Go's regexp
// refuses look-around; this is a small engine of that dialect for the patterns it refuses.

import (
	"errors"
	"strconv"
	"strings"
	"unicode"
)

type reKind int

const (
	reLit reKind = iota
	reAny
	reClass
	reBegin
	reEnd
	reWordB
	reNotWordB
	reGroup
	reAhead
	reBehind
	reAlt
	reConcat
	reRepeat
)

type classItem struct{ lo, hi rune }

type reNode struct {
	kind     reKind
	r        rune
	fold     bool
	items    []classItem
	preds    []func(rune) bool
	negClass bool
	neg      bool
	subs     []*reNode
	min, max int
	lazy     bool
}

type btParser struct {
	s   []rune
	i   int
	err error
}

func compileBacktrack(pattern string) (*reNode, error) {
	p := &btParser{s: []rune(pattern)}
	n := p.alt(false)
	if p.err == nil && p.i < len(p.s) {
		p.err = errors.New("unexpected )")
	}
	return n, p.err
}

func (p *btParser) more() bool { return p.i < len(p.s) }
func (p *btParser) peek() rune  { return p.s[p.i] }

// alt parses alternatives up to a ')' or the end; an inline (?i) changes the flag for the rest
// of the group, across later alternatives too.
func (p *btParser) alt(fold bool) *reNode {
	var branches []*reNode
	cur := &reNode{kind: reConcat}
	for p.more() && p.err == nil {
		c := p.peek()
		if c == ')' {
			break
		}
		if c == '|' {
			p.i++
			branches = append(branches, cur)
			cur = &reNode{kind: reConcat}
			continue
		}
		if c == '(' && p.i+2 < len(p.s) && p.s[p.i+1] == '?' {
			if f, ok := p.inlineFlags(fold); ok {
				fold = f
				continue
			}
		}
		atom := p.atom(fold)
		if atom == nil {
			break
		}
		cur.subs = append(cur.subs, p.quantified(atom))
	}
	branches = append(branches, cur)
	if len(branches) == 1 {
		return cur
	}
	return &reNode{kind: reAlt, subs: branches}
}

// readFlags reads flag letters from j up to stop ("i", "-i", "im"...): where stop stands, and
// the case flag after them.
func (p *btParser) readFlags(j int, stop rune, fold bool) (int, bool, bool) {
	on := true
	for ; j < len(p.s) && p.s[j] != stop; j++ {
		switch p.s[j] {
		case '-':
			on = false
		case 'i':
			fold = on
		case 'm', 's', 'n', 'x':
		default:
			return j, fold, false
		}
	}
	return j, fold, j < len(p.s)
}

// inlineFlags reads "(?i)" or "(?-i)" and the like, standing alone.
func (p *btParser) inlineFlags(fold bool) (bool, bool) {
	end, f, ok := p.readFlags(p.i+2, ')', fold)
	if !ok {
		return fold, false
	}
	p.i = end + 1
	return f, true
}

func (p *btParser) quantified(atom *reNode) *reNode {
	if !p.more() {
		return atom
	}
	min, max := -1, -1
	switch p.peek() {
	case '*':
		min, max = 0, -2
		p.i++
	case '+':
		min, max = 1, -2
		p.i++
	case '?':
		min, max = 0, 1
		p.i++
	case '{':
		end := p.i + 1
		for end < len(p.s) && p.s[end] != '}' {
			end++
		}
		if end >= len(p.s) {
			return atom
		}
		body := string(p.s[p.i+1 : end])
		parts := strings.SplitN(body, ",", 2)
		a, err := strconv.Atoi(parts[0])
		if err != nil {
			return atom
		}
		b := a
		if len(parts) == 2 {
			if parts[1] == "" {
				b = -2
			} else if b, err = strconv.Atoi(parts[1]); err != nil {
				return atom
			}
		}
		min, max = a, b
		p.i = end + 1
	default:
		return atom
	}
	n := &reNode{kind: reRepeat, subs: []*reNode{atom}, min: min, max: max}
	if p.more() && p.peek() == '?' {
		n.lazy = true
		p.i++
	}
	return n
}

func isWordRune(r rune) bool {
	return unicode.IsLetter(r) || unicode.Is(unicode.Mn, r) || unicode.Is(unicode.Nd, r) || unicode.Is(unicode.Pc, r)
}

func isSpaceRune(r rune) bool { return unicode.IsSpace(r) || unicode.Is(unicode.Z, r) }

func isDigitRune(r rune) bool { return unicode.Is(unicode.Nd, r) }

// escapeClass gives the class of \d \w \s and their negations.
func escapeClass(c rune) (func(rune) bool, bool) {
	switch c {
	case 'd':
		return isDigitRune, true
	case 'D':
		return func(r rune) bool { return !isDigitRune(r) }, true
	case 'w':
		return isWordRune, true
	case 'W':
		return func(r rune) bool { return !isWordRune(r) }, true
	case 's':
		return isSpaceRune, true
	case 'S':
		return func(r rune) bool { return !isSpaceRune(r) }, true
	}
	return nil, false
}

func (p *btParser) escapedRune() rune {
	c := p.peek()
	p.i++
	switch c {
	case 'n':
		return '\n'
	case 't':
		return '\t'
	case 'r':
		return '\r'
	case 'f':
		return '\f'
	case 'v':
		return '\v'
	case 'x', 'u':
		width := 2
		if c == 'u' {
			width = 4
		}
		if p.i+width <= len(p.s) {
			if v, err := strconv.ParseUint(string(p.s[p.i:p.i+width]), 16, 32); err == nil {
				p.i += width
				return rune(v)
			}
		}
	}
	return c
}

func (p *btParser) atom(fold bool) *reNode {
	c := p.peek()
	switch c {
	case '(':
		return p.group(fold)
	case '[':
		return p.class(fold)
	case '.':
		p.i++
		return &reNode{kind: reAny}
	case '^':
		p.i++
		return &reNode{kind: reBegin}
	case '$':
		p.i++
		return &reNode{kind: reEnd}
	case '\\':
		p.i++
		if !p.more() {
			p.err = errors.New("trailing backslash")
			return nil
		}
		e := p.peek()
		if e == 'b' || e == 'B' {
			p.i++
			if e == 'b' {
				return &reNode{kind: reWordB}
			}
			return &reNode{kind: reNotWordB}
		}
		if pred, ok := escapeClass(e); ok {
			p.i++
			return &reNode{kind: reClass, preds: []func(rune) bool{pred}}
		}
		return &reNode{kind: reLit, r: p.escapedRune(), fold: fold}
	case '*', '+', '?':
		p.err = errors.New("quantifier without operand")
		return nil
	}
	p.i++
	return &reNode{kind: reLit, r: c, fold: fold}
}

// The openings of groups that capture nothing: plain, look-ahead and look-behind.
var groupOpeners = []struct {
	prefix string
	kind   reKind
	neg    bool
}{{":", reGroup, false}, {"=", reAhead, false}, {"!", reAhead, true}, {"<=", reBehind, false}, {"<!", reBehind, true}}

func (p *btParser) group(fold bool) *reNode {
	p.i++ // (
	kind, neg := reGroup, false
	if p.more() && p.peek() == '?' {
		end := p.i + 5
		if end > len(p.s) {
			end = len(p.s)
		}
		rest := string(p.s[p.i+1 : end])
		opened := false
		for _, g := range groupOpeners {
			if strings.HasPrefix(rest, g.prefix) {
				kind, neg, opened = g.kind, g.neg, true
				p.i += 1 + len(g.prefix)
				break
			}
		}
		switch {
		case opened:
		case strings.HasPrefix(rest, "<") || strings.HasPrefix(rest, "'") || strings.HasPrefix(rest, "P<"):
			end := p.i
			for end < len(p.s) && p.s[end] != '>' && !(end > p.i+1 && p.s[end] == '\'') {
				end++
			}
			p.i = end + 1
		default:
			// (?i:...) and the like: flags for this group only.
			end, f, ok := p.readFlags(p.i+1, ':', fold)
			if !ok {
				p.err = errors.New("unknown group flag")
				return nil
			}
			fold = f
			p.i = end + 1
		}
	}
	inner := p.alt(fold)
	if !p.more() || p.peek() != ')' {
		p.err = errors.New("missing )")
		return nil
	}
	p.i++
	return &reNode{kind: kind, neg: neg, subs: []*reNode{inner}}
}

func (p *btParser) class(fold bool) *reNode {
	p.i++ // [
	n := &reNode{kind: reClass, fold: fold}
	if p.more() && p.peek() == '^' {
		n.negClass = true
		p.i++
	}
	first := true
	for p.more() && (p.peek() != ']' || first) {
		first = false
		c := p.peek()
		var lo rune
		if c == '\\' {
			p.i++
			if !p.more() {
				break
			}
			if pred, ok := escapeClass(p.peek()); ok {
				p.i++
				n.preds = append(n.preds, pred)
				continue
			}
			lo = p.escapedRune()
		} else {
			lo = c
			p.i++
		}
		hi := lo
		if p.i+1 < len(p.s) && p.peek() == '-' && p.s[p.i+1] != ']' {
			p.i++
			if p.peek() == '\\' {
				p.i++
				if !p.more() {
					break
				}
				hi = p.escapedRune()
			} else {
				hi = p.peek()
				p.i++
			}
		}
		n.items = append(n.items, classItem{lo, hi})
	}
	if !p.more() {
		p.err = errors.New("missing ]")
		return nil
	}
	p.i++ // ]
	return n
}

func (n *reNode) classHas(r rune) bool {
	test := func(x rune) bool {
		for _, it := range n.items {
			if x >= it.lo && x <= it.hi {
				return true
			}
		}
		for _, pred := range n.preds {
			if pred(x) {
				return true
			}
		}
		return false
	}
	in := test(r) || (n.fold && (test(unicode.ToLower(r)) || test(unicode.ToUpper(r))))
	return in != n.negClass
}

type btMatcher struct {
	s     []rune
	steps int
}

var errTooManySteps = errors.New("backtracking limit")

func (m *btMatcher) word(i int) bool { return i >= 0 && i < len(m.s) && isWordRune(m.s[i]) }

// match runs n at i and calls k with where it ends, backtracking while k says no.
func (m *btMatcher) match(n *reNode, i int, k func(int) bool) bool {
	m.steps++
	if m.steps > 2_000_000 {
		panic(errTooManySteps)
	}
	switch n.kind {
	case reLit:
		if i < len(m.s) && (m.s[i] == n.r || (n.fold && unicode.ToLower(m.s[i]) == unicode.ToLower(n.r))) {
			return k(i + 1)
		}
		return false
	case reAny:
		if i < len(m.s) && m.s[i] != '\n' {
			return k(i + 1)
		}
		return false
	case reClass:
		if i < len(m.s) && n.classHas(m.s[i]) {
			return k(i + 1)
		}
		return false
	case reBegin:
		return i == 0 && k(i)
	case reEnd:
		return (i == len(m.s) || (i == len(m.s)-1 && m.s[i] == '\n')) && k(i)
	case reWordB, reNotWordB:
		at := m.word(i-1) != m.word(i)
		return at == (n.kind == reWordB) && k(i)
	case reGroup:
		return m.match(n.subs[0], i, k)
	case reAhead:
		found := m.match(n.subs[0], i, func(int) bool { return true })
		return found != n.neg && k(i)
	case reBehind:
		found := false
		for j := i; j >= 0 && !found; j-- {
			found = m.match(n.subs[0], j, func(e int) bool { return e == i })
		}
		return found != n.neg && k(i)
	case reAlt:
		for _, b := range n.subs {
			if m.match(b, i, k) {
				return true
			}
		}
		return false
	case reConcat:
		return m.seq(n.subs, i, k)
	case reRepeat:
		return m.rep(n, 0, i, k)
	}
	return false
}

func (m *btMatcher) seq(subs []*reNode, i int, k func(int) bool) bool {
	if len(subs) == 0 {
		return k(i)
	}
	return m.match(subs[0], i, func(j int) bool { return m.seq(subs[1:], j, k) })
}

func (m *btMatcher) rep(n *reNode, count, i int, k func(int) bool) bool {
	more := func() bool {
		if n.max != -2 && count >= n.max {
			return false
		}
		return m.match(n.subs[0], i, func(j int) bool {
			if j == i && count >= n.min {
				return false // an empty iteration ends the loop
			}
			return m.rep(n, count+1, j, k)
		})
	}
	if count < n.min {
		return more()
	}
	if n.lazy {
		return k(i) || more()
	}
	return more() || k(i)
}

// matchBacktrack reports whether the pattern matches anywhere in s.
func matchBacktrack(n *reNode, s string) (found bool) {
	m := &btMatcher{s: []rune(s)}
	defer func() {
		if r := recover(); r != nil {
			if r != errTooManySteps {
				panic(r)
			}
			found = false
		}
	}()
	for start := 0; start <= len(m.s); start++ {
		if m.match(n, start, func(int) bool { return true }) {
			return true
		}
	}
	return false
}
