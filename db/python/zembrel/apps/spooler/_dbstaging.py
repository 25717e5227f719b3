"""Stages one incoming job file into the job tables.

ZembrelSpoolFile runs stage_file() inside the database server, in its caller's transaction:
the file's first line (the staging command line the spooler wrote) is read as data and
checked, the job script after it is parsed, and the job, its tasks and its commands (or an
expand result's tasks and commands) go in with a few set-based statements. A fault is
returned as one text naming the line; the SQL side raises it, so nothing stays inserted.
Nothing here runs a program or removes a file: the engine removes the incoming file after
the commit, and "--remoteclean" is only kept with the job.

Everything above the database section has no database dependency and is tested on its own.
"""

import datetime
import json
import json.decoder
import json.scanner
import math
import os
import re
import stat
import urllib.parse

PROGRAM = '"./kolvpy" -m zembrel.apps.spooler._dbstaging'


class Fault(Exception):
    """A refusal: its text names the line and the fault."""


def _script_fault(line, text):
    if line is None:
        raise Fault('job script: ' + text)
    raise Fault('job script line %d: %s' % (line, text))


def _line1_fault(text):
    raise Fault('incoming line 1: ' + text)


# ---------------------------------------------------------------- the staging command line

_SEPARATORS = ' \t\r\n\v'
_LETTER_ESCAPES = {'b': '\b', 't': '\t', 'n': '\n', 'f': '\f', 'r': '\r'}
_HEX4 = re.compile(r'[0-9A-Fa-f]{4}')

_FLAG_OPTIONS = frozenset(('ombescape', 'omb-argv-subst', 'in-json', 'trace'))
# The options of a new text job that set job attributes.
JOB_OPTIONS = ('userfile', 'priority', 'jobcwd', 'svckey', 'envkey', 'remoteclean',
               'aftertime', 'afterjid', 'paused')
_VALUE_OPTIONS = frozenset(('user', 'hname', 'haddr', 'spooltime', 'jid', 'expandctx',
                            'xdest') + JOB_OPTIONS)


def split_command_line(text):
    """The words of a staging command line: blank separated, double quotes group, a
    backslash takes the next character, and the escapes the writer makes (\\b \\t \\n \\f
    \\r, \\u00XX) come back as the characters it escaped. A backslash counts inside quotes
    too, so an escaped quote never ends a value."""
    words = []
    cur = []
    have = False
    quoted = False
    i = 0
    n = len(text)
    while i < n:
        c = text[i]
        if c == '\\':
            if i + 1 >= n:
                _line1_fault('backslash at the end of the line')
            e = text[i + 1]
            if e == 'u' and _HEX4.fullmatch(text, i + 2, i + 6):
                cur.append(chr(int(text[i + 2:i + 6], 16)))
                i += 6
            else:
                cur.append(_LETTER_ESCAPES.get(e, e))
                i += 2
            have = True
        elif c == '"':
            quoted = not quoted
            have = True
            i += 1
        elif not quoted and c in _SEPARATORS:
            if have:
                words.append(''.join(cur))
                cur = []
                have = False
            i += 1
        else:
            cur.append(c)
            have = True
            i += 1
    if quoted:
        _line1_fault('unterminated quote')
    if have:
        words.append(''.join(cur))
    return words


def read_staging_line(line):
    """The options of a staging command line (without its "#!"): a dict from option name
    to its text, True for a flag; "remove" holds the path after --remove."""
    if not line.startswith(PROGRAM + ' '):
        _line1_fault('not the staging command line (%s)' % PROGRAM)
    words = split_command_line(line[len(PROGRAM) + 1:])
    opts = {}
    i = 0
    while i < len(words):
        word = words[i]
        if word == '--remove':
            if i + 2 != len(words):
                _line1_fault('--remove must come last, followed by one path')
            opts['remove'] = words[i + 1]
            break
        if not word.startswith('--'):
            _line1_fault("unexpected word '%s'" % word)
        name, eq, value = word[2:].partition('=')
        if name in opts:
            _line1_fault('option --%s given twice' % name)
        if name in _FLAG_OPTIONS:
            if eq:
                _line1_fault('option --%s takes no value' % name)
            opts[name] = True
        elif name in _VALUE_OPTIONS:
            if not eq:
                _line1_fault('option --%s needs a value' % name)
            opts[name] = value
        else:
            _line1_fault('unknown option --%s' % name)
        i += 1
    for required in ('user', 'haddr', 'remove'):
        if required not in opts:
            _line1_fault('missing --%s' % required)
    return opts


_PLAIN_NUMBER = re.compile(r'[+-]?(\d+\.?\d*|\.\d+)')
_ID_LIST_SPLIT = re.compile(r'[\s,]+')


def _line_number(opts, name):
    text = opts[name]
    if not _PLAIN_NUMBER.fullmatch(text):
        _line1_fault('--%s is not a plain number: %s' % (name, text))
    return float(text)


def line_job_attributes(opts):
    """The job attributes that the staging line's job options set (they win over the
    script's own), under the script's key names; "spoolfile" and "remoteclean" come only
    from the line."""
    out = {}
    if 'userfile' in opts:
        out['spoolfile'] = opts['userfile']
    if 'priority' in opts:
        out['priority'] = _line_number(opts, 'priority')
    if 'jobcwd' in opts:
        out['cwd'] = opts['jobcwd']
    if 'svckey' in opts:
        out['service'] = opts['svckey']
    if 'envkey' in opts:
        out['envkey'] = opts['envkey'].split()
    if 'remoteclean' in opts:
        out['remoteclean'] = opts['remoteclean']
    if 'aftertime' in opts:
        out['afterTime'] = _line_number(opts, 'aftertime')
    if 'afterjid' in opts:
        ids = [w for w in _ID_LIST_SPLIT.split(opts['afterjid']) if w]
        if not all(w.isdigit() for w in ids):
            _line1_fault('--afterjid is not a list of job ids: %s' % opts['afterjid'])
        out['afterJids'] = [int(w) for w in ids]
    if 'paused' in opts:
        if opts['paused'] not in ('0', '1'):
            _line1_fault('--paused is neither 0 nor 1: %s' % opts['paused'])
        out['paused'] = int(opts['paused'])
    return out


# ---------------------------------------------------------------- incoming file names

_JOB_NAME = re.compile(r'j\.([0-9]{1,18})')
_CONTEXT_PART = r'[A-Za-z0-9_-]{1,63}'
_EXPAND_NAME = re.compile(r'x\.(%s(?:\.%s){5})' % (_CONTEXT_PART, _CONTEXT_PART))


def name_kind(name):
    """('job', digits) for "j."+digits, ('expand', context) for "x."+context, else None."""
    m = _JOB_NAME.fullmatch(name)
    if m:
        return 'job', m.group(1)
    m = _EXPAND_NAME.fullmatch(name)
    if m and len(m.group(1)) <= 127:
        return 'expand', m.group(1)
    return None


def check_line_for_file(opts, path, kind, ident):
    """Refuses a line that does not belong to the file it stands in."""
    if opts['remove'] != path:
        _line1_fault('--remove names %s, not this file' % opts['remove'])
    if kind == 'job':
        if 'expandctx' in opts or 'xdest' in opts:
            _line1_fault('a new job\'s line carries --expandctx or --xdest')
        if 'jid' not in opts or 'spooltime' not in opts:
            _line1_fault('missing --jid or --spooltime')
        if opts['jid'] != ident:
            _line1_fault('--jid=%s is not the file\'s job id %s' % (opts['jid'], ident))
        if not opts['spooltime'].isdigit():
            _line1_fault('--spooltime is not whole seconds: %s' % opts['spooltime'])
        return
    for name in ('jid', 'spooltime') + JOB_OPTIONS:
        if name in opts:
            _line1_fault('an expand result\'s line carries --%s' % name)
    if opts.get('expandctx') != ident:
        _line1_fault('--expandctx is not the file\'s context %s' % ident)
    if 'xdest' not in opts:
        _line1_fault('missing --xdest')


# ---------------------------------------------------------------- job script keys

# Kinds: text, number, int, flag (0 or 1), list (of texts), ints (list of integers),
# json (any JSON value), jsonlist (a JSON list).
JOB_KEYS = {
    'title': 'text', 'comment': 'text', 'metadata': 'text', 'cwd': 'text',
    'priority': 'number', 'paused': 'flag', 'envkey': 'list', 'tags': 'list',
    'projects': 'list', 'crews': 'list', 'afterJids': 'ints', 'dirmaps': 'json',
    'minSlots': 'int', 'maxSlots': 'int', 'maxActive': 'int', 'tier': 'text',
    'editpolicy': 'text', 'serialsubtasks': 'flag', 'resumeblock': 'flag', 'service': 'text',
    'afterTime': 'number',
}
TASK_KEYS = {
    'title': 'text', 'id': 'text', 'service': 'text', 'serialsubtasks': 'flag',
    'resumeblock': 'flag',
}
CMD_KEYS = {
    'argv': 'list', 'type': 'text', 'msg': 'text', 'expandfile': 'text', 'service': 'text',
    'refersto': 'text', 'id': 'text', 'envkey': 'list', 'retryrc': 'ints', 'tags': 'list',
    'minrunsecs': 'number', 'maxrunsecs': 'number', 'minHosts': 'int', 'maxHosts': 'int',
    'minSlots': 'int', 'maxSlots': 'int', 'resumewhile': 'jsonlist', 'resumepin': 'flag',
    'blade': 'text', 'local': 'flag', 'expand': 'flag',
}
_INT_MIN = -2 ** 31
_INT_MAX = 2 ** 31 - 1


class Node:
    """A job, task, instance or command of a parsed script."""
    __slots__ = ('kind', 'attrs', 'cmds', 'subtasks', 'line', 'tid', 'ants', 'cids')

    def __init__(self, kind, line):
        self.kind = kind
        self.attrs = {}
        self.cmds = []
        self.subtasks = []
        self.line = line
        self.tid = 0
        self.ants = []
        self.cids = []


def _checked_int(value, line, key):
    if not _INT_MIN <= value <= _INT_MAX:
        _script_fault(line, "'%s' is out of range: %s" % (key, value))
    return value


# ---------------------------------------------------------------- JSON scripts

class _LineDict(dict):
    __slots__ = ('line',)


def _loads_with_lines(text):
    """json.loads whose objects know their line; slow, used only to name a fault's line."""
    decoder = json.JSONDecoder()

    def parse_object(s_and_end, strict, scan_once, object_hook, object_pairs_hook, memo=None):
        s, end = s_and_end
        pairs, stop = json.decoder.JSONObject(s_and_end, strict, scan_once, None, list, memo)
        obj = _LineDict(pairs)
        obj.line = s.count('\n', 0, end) + 1
        return obj, stop

    decoder.parse_object = parse_object
    decoder.scan_once = json.scanner.py_make_scanner(decoder)
    return decoder.decode(text)


class _NeedsLine(Exception):
    pass


def _json_value(kind, value, obj, key):
    line = getattr(obj, 'line', None)

    def wrong(what):
        if line is None:
            raise _NeedsLine()
        _script_fault(line, "'%s' must be %s" % (key, what))

    if kind == 'text':
        if not isinstance(value, str):
            wrong('a string')
        return value
    if kind == 'number':
        if isinstance(value, bool) or not isinstance(value, (int, float)) or \
                not math.isfinite(value):
            wrong('a number')
        return value
    if kind == 'int' or kind == 'flag':
        if isinstance(value, bool):
            value = int(value)
        elif isinstance(value, float) and value.is_integer():
            value = int(value)
        if not isinstance(value, int):
            wrong('an integer' if kind == 'int' else '0 or 1')
        if kind == 'flag':
            return 1 if value else 0
        if not _INT_MIN <= value <= _INT_MAX:
            wrong('an integer in range')
        return value
    if kind == 'list':
        if isinstance(value, str) and key != 'argv':
            return [value]
        if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
            wrong('a list of strings')
        return value
    if kind == 'ints':
        if not isinstance(value, list) or not all(
                isinstance(v, int) and not isinstance(v, bool) and _INT_MIN <= v <= _INT_MAX
                for v in value):
            wrong('a list of integers')
        return value
    if kind == 'jsonlist':
        if not isinstance(value, list):
            wrong('a list')
        return value
    return value  # json


def _json_fault(obj, text):
    line = getattr(obj, 'line', None)
    if line is None:
        raise _NeedsLine()
    _script_fault(line, text)


def _json_list(obj, key, value):
    if not isinstance(value, list):
        _json_fault(obj, "'%s' must be a list" % key)
    return value


def _json_cmd(obj, parent):
    if not isinstance(obj, dict):
        _json_fault(parent, 'a command must be a JSON object')
    node = Node('cmd', getattr(obj, 'line', None))
    for key, value in obj.items():
        kind = CMD_KEYS.get(key)
        if kind is None:
            _json_fault(obj, "unknown command key '%s'" % key)
        node.attrs[key] = _json_value(kind, value, obj, key)
    if 'argv' not in node.attrs:
        _json_fault(obj, "a command needs 'argv'")
    return node


def _json_task(obj, keys, what, parent=None):
    if not isinstance(obj, dict):
        _json_fault(parent, 'a %s must be a JSON object' % what)
    line = getattr(obj, 'line', None)
    if what == 'task' and 'instance' in obj:
        if len(obj) != 1:
            _json_fault(obj, "an instance takes no key but 'instance'")
        node = Node('instance', line)
        node.attrs['title'] = _json_value('text', obj['instance'], obj, 'instance')
        return node
    node = Node(what, line)
    for key, value in obj.items():
        if key == 'cmds':
            node.cmds = [_json_cmd(c, obj) for c in _json_list(obj, key, value)]
        elif key == 'subtasks':
            node.subtasks = [_json_task(t, TASK_KEYS, 'task', obj)
                             for t in _json_list(obj, key, value)]
        elif key in keys:
            node.attrs[key] = _json_value(keys[key], value, obj, key)
        else:
            _json_fault(obj, "unknown %s key '%s'" % (what, key))
    return node


def _json_script(doc, expand):
    if not isinstance(doc, dict):
        _script_fault(1, 'a job script is one JSON object')
    if expand:
        for key in doc:
            if key != 'subtasks':
                _json_fault(doc, "unknown key '%s' (an expand result holds only "
                                 "'subtasks')" % key)
        node = Node('job', getattr(doc, 'line', None))
        node.subtasks = [_json_task(t, TASK_KEYS, 'task', doc)
                         for t in _json_list(doc, 'subtasks', doc.get('subtasks'))]
        return node
    return _json_task(doc, JOB_KEYS, 'job')


def parse_json_script(text, expand=False):
    """The job (or, for an expand result, a job node holding only the new tasks)."""
    try:
        doc = json.loads(text)
    except ValueError as e:
        _script_fault(getattr(e, 'lineno', None), getattr(e, 'msg', str(e)))
    try:
        return _json_script(doc, expand)
    except _NeedsLine:
        # Again, with line numbers, only to name the line of the fault.
        return _json_script(_loads_with_lines(text), expand)


# ---------------------------------------------------------------- text scripts

_STATEMENTS = ('Job', 'Task', 'Cmd', 'RemoteCmd', 'Instance')
# Blanks, then a word, a string's opening quote, a group's opening or a closing brace.
_TOKEN = re.compile(r'\s*(?:([^\s"{}]+)|(")|(\{)|(\}))')
_STRING_BODY = re.compile(r'(?:[^"\\]|\\.)*"', re.S)
_STRING_ESCAPE = re.compile(r'\\(.)', re.S)
_BRACES = re.compile(r'[{}\\]')


class Token:
    __slots__ = ('kind', 'text', 'line')

    def __init__(self, kind, text, line):
        self.kind = kind    # word, string or group
        self.text = text    # a string decoded, a group's content as written
        self.line = line


def _unescape(match):
    c = match.group(1)
    return _LETTER_ESCAPES.get(c, c)


def lex(text, line=1, comments=True):
    """The tokens of a script text: words, "..." strings (backslash escapes) and {...}
    groups (nested braces; a backslash keeps the next brace from counting). With
    comments, a "#" that begins a token starts a comment to the end of its line."""
    tokens = []
    pos = 0
    n = len(text)
    match = _TOKEN.match
    while True:
        m = match(text, pos)
        if m is None:
            return tokens
        kind = m.lastindex
        start = m.start(kind)
        line += text.count('\n', pos, start)
        if kind == 1:
            word = m.group(1)
            if comments and word[0] == '#':
                j = text.find('\n', start)
                pos = n if j < 0 else j
                continue
            tokens.append(Token('word', word, line))
            pos = m.end()
        elif kind == 2:
            s = _STRING_BODY.match(text, start + 1)
            if s is None:
                _script_fault(line, 'unterminated "..." string')
            body = text[start + 1:s.end() - 1]
            tokens.append(Token('string', _STRING_ESCAPE.sub(_unescape, body)
                                if '\\' in body else body, line))
            line += body.count('\n')
            pos = s.end()
        elif kind == 3:
            depth = 1
            j = start + 1
            while depth:
                b = _BRACES.search(text, j)
                if b is None:
                    _script_fault(line, 'unmatched {')
                j = b.end()
                ch = b.group()
                if ch == '\\':
                    j += 1
                elif ch == '{':
                    depth += 1
                else:
                    depth -= 1
            body = text[start + 1:j - 1]
            tokens.append(Token('group', body, line))
            line += body.count('\n')
            pos = j
        else:
            _script_fault(line, 'unmatched }')


_LIST_SPECIALS = re.compile(r'["{}\\]')


def _list_items(token):
    if token.kind == 'word':
        return [token.text]
    if not _LIST_SPECIALS.search(token.text):
        return token.text.split()
    return [t.text for t in lex(token.text, token.line, comments=False)]


def _text_value(kind, token, key):
    line = token.line
    text = token.text
    if kind == 'text':
        return text
    if kind in ('list', 'ints'):
        items = _list_items(token)
        if kind == 'list':
            return items
        try:
            return [_checked_int(int(v), line, key) for v in items]
        except ValueError:
            _script_fault(line, "'-%s' must be a list of integers" % key)
    if kind in ('json', 'jsonlist'):
        try:
            value = json.loads(text)
        except ValueError:
            _script_fault(line, "'-%s' must be JSON text" % key)
        if kind == 'jsonlist' and not isinstance(value, list):
            _script_fault(line, "'-%s' must be a JSON list" % key)
        return value
    try:
        if kind == 'number':
            value = float(text)
            if math.isfinite(value):
                return value
            raise ValueError(text)
        value = int(text)
    except ValueError:
        _script_fault(line, "'-%s' must be %s" % (
            key, 'a number' if kind == 'number' else 'an integer'))
    if kind == 'flag':
        return 1 if value else 0
    return _checked_int(value, line, key)


# Statement: (node kind, its keys, what its first value sets, statements its groups hold)
_STATEMENT_FORMS = {
    'Job': ('job', JOB_KEYS, None),
    'Task': ('task', TASK_KEYS, 'title'),
    'Instance': ('instance', {'title': 'text'}, 'title'),
    'Cmd': ('cmd', CMD_KEYS, 'argv'),
    'RemoteCmd': ('cmd', CMD_KEYS, 'argv'),
}


def _is_name(token):
    return token.kind == 'word' and token.text.startswith('-') and len(token.text) > 1


def _statements(tokens, allowed):
    nodes = []
    i = 0
    n = len(tokens)
    while i < n:
        tok = tokens[i]
        if tok.kind != 'word' or tok.text not in allowed:
            _script_fault(tok.line, "expected %s, not '%s'" % (
                ' or '.join(allowed), tok.text if tok.kind == 'word' else tok.text[:40]))
        kind, keys, first = _STATEMENT_FORMS[tok.text]
        node = Node(kind, tok.line)
        if kind == 'cmd':
            node.attrs['local'] = 1 if tok.text == 'Cmd' else 0
        i += 1
        if first and i < n and not _is_name(tokens[i]) and not (
                tokens[i].kind == 'word' and tokens[i].text in _STATEMENTS):
            node.attrs[first] = _text_value(keys[first], tokens[i], first)
            i += 1
        while i < n and _is_name(tokens[i]):
            name = tokens[i].text[1:]
            if i + 1 >= n:
                _script_fault(tokens[i].line, "'-%s' needs a value" % name)
            value = tokens[i + 1]
            if name in ('cmds', 'subtasks') and kind in ('job', 'task'):
                if value.kind == 'word':
                    _script_fault(value.line, "'-%s' takes a {...} group" % name)
                inner = lex(value.text, value.line)
                if name == 'cmds':
                    node.cmds = _statements(inner, ('Cmd', 'RemoteCmd'))
                else:
                    node.subtasks = _statements(inner, ('Task', 'Instance'))
            elif name in keys:
                node.attrs[name] = _text_value(keys[name], value, name)
            else:
                _script_fault(tokens[i].line, "unknown name '-%s' for %s" % (name, tok.text))
            i += 2
        if kind == 'cmd' and 'argv' not in node.attrs:
            _script_fault(node.line, 'a command needs its argv')
        if kind == 'instance' and 'title' not in node.attrs:
            _script_fault(node.line, 'an instance needs the title of its task')
        nodes.append(node)
    return nodes


def parse_text_script(text, expand=False):
    """As parse_json_script, for the statement form."""
    tokens = lex(text)
    if expand:
        node = Node('job', 1)
        node.subtasks = _statements(tokens, ('Task',))
        return node
    jobs = _statements(tokens, ('Job',))
    if len(jobs) != 1:
        _script_fault(jobs[1].line if jobs else 1, 'a job script holds one Job statement')
    return jobs[0]


# ---------------------------------------------------------------- rows

def _command_type(attrs):
    local = attrs.get('local', 0)
    expand = attrs.get('expand', 0)
    given = attrs.get('type')
    if given is None:
        return ('L' if local else 'R') + 'C' + ('X' if expand else '')
    letters = list(given or 'R')
    if 'local' in attrs:
        letters[0] = 'L' if local else ('R' if letters[0] == 'L' else letters[0])
    if expand:
        while len(letters) < 3:
            letters.append('C')
        letters[2] = 'X'
    return ''.join(letters)


# Command record keys to row columns where their names differ; the rest keep theirs.
_CMD_COLUMNS = {'minSlots': 'minslots', 'maxSlots': 'maxslots', 'minHosts': 'minhosts',
                'maxHosts': 'maxhosts'}
_CMD_ROW_SKIP = ('argv', 'tags', 'type', 'local', 'expand', 'resumewhile')


def _command_row(cid, tid, node, job_tags):
    """A command row with the keys the script set; the insert gives the others their
    defaults (a smaller text to write and read)."""
    a = node.attrs
    argv = a['argv']
    if not argv or not argv[0]:
        _script_fault(node.line, 'a command needs a non-empty first argument')
    row = {'cid': cid, 'tid': tid, 'type': _command_type(a), 'argv': argv,
           'tags': a.get('tags') or job_tags or [os.path.basename(argv[0]) or argv[0]]}
    for key, value in a.items():
        if key not in _CMD_ROW_SKIP:
            row[_CMD_COLUMNS.get(key, key)] = value
    if 'resumewhile' in a:
        row['resumewhile'] = json.dumps(a['resumewhile'])
    return row


def build_rows(root, base_tid=0, base_cid=0, parent_tid=0, parent_serial=0,
               job_tags=None):
    """Task and command rows of a parsed script (without the job id, and only with the
    keys that differ from the columns' defaults): tasks numbered depth first from
    base_tid + 1, commands from base_cid + 1 as they are met, the top tasks children of
    parent_tid, instances resolved to the ids of the tasks they name. Leaf tasks that
    wait for nothing are 'ready'. Returns (task rows, command rows, root's own cids)."""
    tasks = []
    cmds = []
    titles = {}
    order = []   # (node, parent tid, waits through a serial parent)
    next_ids = [base_tid, base_cid]

    def number_cmds(node, tid):
        for c in node.cmds:
            next_ids[1] += 1
            node.cids.append(next_ids[1])
            cmds.append(_command_row(next_ids[1], tid, c, job_tags))

    def visit(parent, parent_id, serial, held):
        for index, child in enumerate(parent.subtasks):
            waits = held or (serial and index > 0)
            if child.kind == 'instance':
                continue
            next_ids[0] += 1
            child.tid = next_ids[0]
            titles.setdefault(child.attrs.get('title', ''), child.tid)
            order.append((child, parent_id, waits))
            number_cmds(child, child.tid)
            visit(child, child.tid, child.attrs.get('serialsubtasks', 0), waits)

    number_cmds(root, 0)
    visit(root, parent_tid, parent_serial, False)

    for node, parent_id, waits in order:
        for sub in node.subtasks:
            if sub.kind != 'instance':
                continue
            tid = titles.get(sub.attrs['title'])
            if tid is None:
                _script_fault(sub.line, "instance of no task titled '%s'" % sub.attrs['title'])
            node.ants.append(tid)
        row = {'tid': node.tid, 'ptid': parent_id, 'cids': node.cids,
               'state': 'blocked' if node.subtasks or waits else 'ready'}
        if node.ants:
            row['ants'] = node.ants
        row.update(node.attrs)
        tasks.append(row)
    for sub in root.subtasks:
        if sub.kind == 'instance':
            _script_fault(sub.line, 'an instance belongs inside a task')
    return tasks, cmds, root.cids


def _iso_time(seconds):
    return datetime.datetime.fromtimestamp(seconds, datetime.timezone.utc).isoformat()


def job_row(root, opts, cids):
    """The job row: the script's attributes, the line's job options over them, and owner,
    id, host, address and spool time from the line alone."""
    a = dict(root.attrs)
    a.update(line_job_attributes(opts))
    spooltime = int(opts['spooltime'])
    after = a.get('afterTime')
    try:
        aftertime = _iso_time(after) if after else None
    except (OverflowError, OSError, ValueError):
        _script_fault(root.line, "'afterTime' is not a time: %s" % after)
    return {
        'jid': int(opts['jid']), 'owner': opts['user'] or 'unknown_user',
        'title': a.get('title', ''), 'comment': a.get('comment', ''),
        'metadata': a.get('metadata', ''),
        'spoolhost': opts.get('hname') or opts['haddr'], 'spooladdr': opts['haddr'],
        'spoolfile': a.get('spoolfile', ''), 'cwd': a.get('cwd', ''),
        'tier': a.get('tier', ''), 'editpolicy': a.get('editpolicy', ''),
        'priority': a.get('priority', 1), 'service': a.get('service', ''),
        'envkey': a.get('envkey', []), 'tags': a.get('tags', []),
        'projects': a.get('projects', []), 'crews': a.get('crews', []),
        'afterjids': a.get('afterJids', []),
        'dirmaps': json.dumps(a['dirmaps']) if 'dirmaps' in a else '[]',
        'cids': cids, 'serialsubtasks': a.get('serialsubtasks', 0),
        'resumeblock': a.get('resumeblock', 0), 'minslots': a.get('minSlots', 0),
        'maxslots': a.get('maxSlots', 0), 'maxactive': a.get('maxActive'),
        'aftertime': aftertime,
        'pausetime': _iso_time(spooltime) if a.get('paused') else None,
        'spooltime': _iso_time(spooltime), 'remoteclean': a.get('remoteclean', ''),
    }


def parse_script(text, in_json, expand=False):
    if in_json:
        return parse_json_script(text, expand)
    return parse_text_script(text, expand)


# ---------------------------------------------------------------- the incoming file

def read_incoming(path, incoming_dir):
    """(kind, id or context, options, job text) of an incoming file: a regular file, not
    a link, directly in the incoming directory, with a staging line that belongs to it."""
    if not incoming_dir:
        raise Fault('no incoming directory recorded (ZembrelSpoolIncomingDir)')
    prefix = incoming_dir + '/'
    name = path[len(prefix):] if path.startswith(prefix) else ''
    found = name_kind(name) if name and '/' not in name else None
    if found is None:
        raise Fault('not an incoming job file of %s: %s' % (incoming_dir, path))
    kind, ident = found
    try:
        st = os.lstat(path)
        if not stat.S_ISREG(st.st_mode):
            raise Fault('not a regular file: %s' % path)
        fd = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as e:
        raise Fault('cannot open %s: %s' % (path, e.strerror))
    with os.fdopen(fd, 'rb') as f:
        fst = os.fstat(f.fileno())
        if not stat.S_ISREG(fst.st_mode) or (fst.st_dev, fst.st_ino) != (st.st_dev, st.st_ino):
            raise Fault('file replaced while opened: %s' % path)
        data = f.read()
    return (kind, ident) + split_incoming(data, path, kind, ident)


def split_incoming(data, path, kind, ident):
    """(options, job text) of an incoming file's bytes."""
    end = data.find(b'\n')
    if not data.startswith(b'#!') or end < 0:
        _line1_fault('no "#!" staging line')
    try:
        line = data[2:end].decode('utf-8')
    except UnicodeDecodeError:
        _line1_fault('not UTF-8 text')
    opts = read_staging_line(line)
    check_line_for_file(opts, path, kind, ident)
    if data[end + 1:end + 2] != b'\n':
        raise Fault('incoming line 2: not empty')
    body = data[end + 2:]
    if body.endswith(b'\n'):
        body = body[:-1]
    try:
        text = body.decode('utf-8')
    except UnicodeDecodeError as e:
        _script_fault(body.count(b'\n', 0, e.start) + 1, 'not UTF-8 text')
    nul = text.find('\0')
    if nul >= 0:
        _script_fault(text.count('\n', 0, nul) + 1, 'holds a NUL character')
    return opts, text


def _q(value):
    return urllib.parse.quote(str(value), safe='')


def job_answer(jid, owner, addr):
    return 'q=load&ldtype=n&jid=%s&owner=%s&spooladdr=%s' % (_q(jid), _q(owner), _q(addr))


def expand_answer(parts, owner, maxcid):
    jid, tid, cid, rev, _sst, chunk = parts
    return 'q=expanded&ldtype=x&jid=%s&tid=%s&cid=%s&rev=%s&xchunk=%s&owner=%s&maxcid=%s' % (
        _q(jid), _q(tid), _q(cid), _q(rev), _q(chunk), _q(owner), _q(maxcid))


# ---------------------------------------------------------------- database

# Prepared once per server process; the tables' plans are kept by the server.
_PLANS = {}

_SQL = {
    'setting': ("SELECT max(value) FILTER (WHERE name = 'incomingdir') AS dir "
                "FROM zembrel_spool_setting", []),
    'jobstate': ("SELECT s.last_value AS last, s.is_called AS called, j.owner, j.spooladdr, "
                 "EXISTS (SELECT 1 FROM ONLY job_archive WHERE jid = $1) AS archived "
                 "FROM job_jid_seq s LEFT JOIN ONLY job j ON j.jid = $1", ['bigint']),
    'job': ("INSERT INTO job (jid, owner, title, comment, metadata, spoolhost, spooladdr, "
            "spoolfile, cwd, tier, editpolicy, priority, service, envkey, tags, projects, "
            "crews, afterjids, dirmaps, cids, serialsubtasks, resumeblock, minslots, "
            "maxslots, maxactive, aftertime, pausetime, spooltime, remoteclean) "
            "SELECT jid, owner, title, comment, metadata, spoolhost, spooladdr, spoolfile, "
            "cwd, tier, editpolicy, priority, service, envkey, tags, projects, crews, "
            "afterjids, dirmaps, cids, serialsubtasks, resumeblock, minslots, maxslots, "
            "maxactive, aftertime, pausetime, spooltime, remoteclean "
            "FROM json_populate_record(NULL::job, $1::json) "
            "ON CONFLICT (jid) DO NOTHING RETURNING jid", ['text']),
    'tasks': ("INSERT INTO task (jid, tid, ptid, ptids, ants, cids, title, id, service, "
              "serialsubtasks, resumeblock, state, readytime) "
              "SELECT $2, x.tid, x.ptid, ARRAY[x.ptid], COALESCE(x.ants, '{}'), x.cids, "
              "COALESCE(x.title, ''), COALESCE(x.id, ''), COALESCE(x.service, ''), "
              "COALESCE(x.serialsubtasks, 0), COALESCE(x.resumeblock, 0), x.state, "
              "CASE WHEN x.state = 'ready' THEN now() END "
              "FROM jsonb_to_recordset($1::jsonb) AS x(tid integer, ptid integer, "
              "ants integer[], cids integer[], title text, id text, service text, "
              "serialsubtasks smallint, resumeblock smallint, state text)",
              ['text', 'bigint']),
    'cmds': ("INSERT INTO command (jid, cid, tid, type, service, tags, envkey, argv, msg, "
             "expandfile, refersto, id, retryrc, resumewhile, resumepin, blade, minrunsecs, "
             "maxrunsecs, minslots, maxslots, minhosts, maxhosts) "
             "SELECT $2, x.cid, x.tid, x.type, COALESCE(x.service, ''), x.tags, "
             "COALESCE(x.envkey, '{}'), x.argv, COALESCE(x.msg, ''), "
             "COALESCE(x.expandfile, ''), COALESCE(x.refersto, ''), COALESCE(x.id, ''), "
             "COALESCE(x.retryrc, '{}'), COALESCE(x.resumewhile, ''), "
             "COALESCE(x.resumepin, 0), COALESCE(x.blade, ''), COALESCE(x.minrunsecs, 0), "
             "COALESCE(x.maxrunsecs, 0), COALESCE(x.minslots, 0), COALESCE(x.maxslots, 0), "
             "COALESCE(x.minhosts, 0), COALESCE(x.maxhosts, 0) "
             "FROM jsonb_to_recordset($1::jsonb) AS x(cid integer, tid integer, type text, "
             "service text, tags text[], envkey text[], argv text[], msg text, "
             "expandfile text, refersto text, id text, retryrc integer[], resumewhile text, "
             "resumepin integer, blade text, minrunsecs real, maxrunsecs real, "
             "minslots integer, maxslots integer, minhosts integer, maxhosts integer)",
             ['text', 'bigint']),
    # The job row's lock orders two stagings of one job's expand results.
    'expandjob': ("SELECT j.owner, j.tags, t.serialsubtasks, c.tid AS ctid, "
                  "(SELECT answer FROM zembrel_spool_expand x "
                  "  WHERE x.jid = j.jid AND x.context = $4) AS answer "
                  "FROM ONLY job j LEFT JOIN ONLY task t ON t.jid = j.jid AND t.tid = $2 "
                  "LEFT JOIN ONLY command c ON c.jid = j.jid AND c.cid = $3 "
                  "WHERE j.jid = $1 FOR UPDATE OF j", ['bigint', 'integer', 'integer', 'text']),
    'highest': ("SELECT COALESCE((SELECT max(tid) FROM ONLY task WHERE jid = $1), 0) AS tid, "
                "COALESCE((SELECT max(cid) FROM ONLY command WHERE jid = $1), 0) AS cid",
                ['bigint']),
    'expanded': ("INSERT INTO zembrel_spool_expand (jid, context, answer) "
                 "VALUES ($1, $2, $3)", ['bigint', 'text', 'text']),
    'records': ("SELECT '[' || zembrel_task_forest($1, $2, $3) || ']' AS xtasks, "
                "zembrel_command_dict($1, $4) AS xcmds",
                ['bigint', 'integer', 'integer', 'integer']),
}


def _run(plpy, name, args=()):
    plan = _PLANS.get(name)
    if plan is None:
        sql, types = _SQL[name]
        plan = _PLANS[name] = plpy.prepare(sql, types)
    return plpy.execute(plan, list(args))


def stage_file(plpy, path):
    """[answer, None] on success, [None, fault text] on a refusal."""
    try:
        return [_stage(plpy, path), None]
    except Fault as f:
        return [None, str(f)]


def _stage(plpy, path):
    if not path:
        raise Fault('no incoming file named')
    incoming = _run(plpy, 'setting')[0]['dir']
    kind, ident, opts, text = read_incoming(path, incoming)
    if kind == 'job':
        return _stage_job(plpy, ident, opts, text)
    return _stage_expand(plpy, incoming, ident, opts, text)


def _stage_job(plpy, ident, opts, text):
    jid = int(ident)
    state = _run(plpy, 'jobstate', [jid])[0]
    if state['owner'] is not None:
        return job_answer(jid, state['owner'], state['spooladdr'])
    if state['archived']:
        raise Fault('job %d was staged and deleted already' % jid)
    if jid < 1 or jid > state['last'] or (jid == state['last'] and not state['called']):
        _line1_fault('--jid=%d was not handed out' % jid)
    root = parse_script(text, opts.get('in-json', False))
    tasks, cmds, cids = build_rows(root, job_tags=root.attrs.get('tags'))
    row = job_row(root, opts, cids)
    if not _run(plpy, 'job', [json.dumps(row)]):
        # Another staging of the same file committed first.
        state = _run(plpy, 'jobstate', [jid])[0]
        return job_answer(jid, state['owner'], state['spooladdr'])
    if tasks:
        _run(plpy, 'tasks', [json.dumps(tasks), jid])
    if cmds:
        _run(plpy, 'cmds', [json.dumps(cmds), jid])
    return job_answer(jid, row['owner'], row['spooladdr'])


def _context_number(parts, index, what):
    text = parts[index]
    if not re.fullmatch(r'-?[0-9]{1,9}', text):
        raise Fault('expand context %s: %s is not a number' % ('.'.join(parts), what))
    return int(text)


def _stage_expand(plpy, incoming, context, opts, text):
    parts = context.split('.')
    if not parts[0].isdigit():
        raise Fault('expand context %s names no job' % context)
    jid = _context_number(parts, 0, 'the job id')
    tid = _context_number(parts, 1, 'the task id')
    cid = _context_number(parts, 2, 'the command id')
    rev = _context_number(parts, 3, 'the revision')
    chunk = _context_number(parts, 5, 'the chunk')
    found = _run(plpy, 'expandjob', [jid, tid, cid, context])
    if not found:
        raise Fault('expand result for J%d: no live job' % jid)
    job = found[0]
    if job['answer'] is not None:
        return job['answer']
    if job['serialsubtasks'] is None:
        raise Fault('expand result for J%d: no task T%d' % (jid, tid))
    if job['ctid'] != tid:
        raise Fault('expand result for J%d: no command C%d in task T%d' % (jid, cid, tid))
    root = parse_script(text, opts.get('in-json', False), expand=True)
    if not root.subtasks:
        _script_fault(1, 'an expand result holds at least one task')
    high = _run(plpy, 'highest', [jid])[0]
    tasks, cmds, _ = build_rows(root, high['tid'], high['cid'], tid,
                                job['serialsubtasks'], job['tags'] or None)
    _run(plpy, 'tasks', [json.dumps(tasks), jid])
    if cmds:
        _run(plpy, 'cmds', [json.dumps(cmds), jid])
    maxcid = cmds[-1]['cid'] if cmds else high['cid']
    answer = expand_answer(parts, job['owner'], maxcid)
    _run(plpy, 'expanded', [jid, context, answer])
    records = _run(plpy, 'records', [jid, tid, high['tid'], high['cid']])[0]
    write_expand_file(incoming, parts, chunk, records['xtasks'], records['xcmds'])
    return answer


def write_expand_file(incoming, parts, chunk, xtasks, xcmds):
    """incoming/_xj.<jid>.<tid>.<cid>.<rev>.<chunk>, as the queue editor reads it."""
    name = '_xj.%s.%s.%s.%s.%d' % (parts[0], parts[1], parts[2], parts[3], chunk)
    path = incoming + '/' + name
    data = ('{"xtasks": %s, "xcmds": %s}\n' % (xtasks, xcmds)).encode('utf-8')
    try:
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC,
                     0o644)
        with os.fdopen(fd, 'wb') as f:
            f.write(data)
    except OSError as e:
        raise Fault('cannot write %s: %s' % (path, e.strerror))
