"""The staging module without a database: staging lines to options or refusals, incoming
names and bytes, job scripts of both forms to rows or messages."""

import unittest

from zembrel.apps.spooler import _dbstaging as d

P = d.PROGRAM
NEW = P + ' --user="bob" --hname="h1" --haddr=10.0.0.5 --spooltime=1700000000 --jid=12'
IN = '/spool/incoming'


class StagingLine(unittest.TestCase):
    def test_lines(self):
        # (case, line, expected options or None, refusal text)
        cases = [
            ('new text job', NEW + r' --userfile="/u/it\'s \"a\".alf" --priority=2.5'
                                  r' --jobcwd="C:\\dir\tx" --remove "/in/j.12"',
             {'user': 'bob', 'hname': 'h1', 'haddr': '10.0.0.5', 'jid': '12',
              'userfile': '/u/it\'s "a".alf', 'priority': '2.5', 'jobcwd': 'C:\\dir\tx',
              'remove': '/in/j.12'}, None),
            ('flags', P + ' --user="u" --haddr=1.2.3.4 --ombescape --in-json --trace'
                          ' --remove "/in/j.1"',
             {'ombescape': True, 'in-json': True, 'trace': True}, None),
            ('control escapes', P + r' --user="a\nb\u0001" --haddr=1 --remove "/p"',
             {'user': 'a\nb\x01'}, None),
            ('a quote cannot end its value',
             P + r' --user="u" --haddr=1 --jobcwd="x\" --remove \"/etc/passwd" --remove "/p"',
             {'jobcwd': 'x" --remove "/etc/passwd', 'remove': '/p'}, None),
            ('other program', '"./other" -m zembrel.apps.spooler._dbstaging --user="u"',
             None, 'incoming line 1: not the staging command line'),
            ('unknown option', P + ' --user="u" --haddr=1 --evil=1 --remove "/p"',
             None, 'incoming line 1: unknown option --evil'),
            ('option twice', P + ' --user="u" --user="v" --haddr=1 --remove "/p"',
             None, 'incoming line 1: option --user given twice'),
            ('flag with a value', P + ' --user="u" --haddr=1 --trace=1 --remove "/p"',
             None, 'option --trace takes no value'),
            ('value missing', P + ' --user --haddr=1 --remove "/p"',
             None, 'option --user needs a value'),
            ('remove not last', P + ' --user="u" --remove "/p" --haddr=1',
             None, '--remove must come last'),
            ('no remove', P + ' --user="u" --haddr=1', None, 'missing --remove'),
            ('no owner', P + ' --haddr=1 --remove "/p"', None, 'missing --user'),
            ('bare word', P + ' --user="u" stray --haddr=1 --remove "/p"',
             None, "unexpected word 'stray'"),
            ('open quote', P + ' --user="u --haddr=1 --remove /p', None,
             'unterminated quote'),
        ]
        for name, line, expected, fault in cases:
            with self.subTest(name):
                if fault is None:
                    opts = d.read_staging_line(line)
                    for key, value in expected.items():
                        self.assertEqual(opts.get(key), value, key)
                else:
                    with self.assertRaises(d.Fault) as c:
                        d.read_staging_line(line)
                    self.assertIn(fault, str(c.exception))

    def test_line_must_belong_to_its_file(self):
        job = IN + '/j.12'
        ctx = '12.3.4.0.0.2'
        # (case, kind, id or context, line tail, refusal text or None)
        cases = [
            ('job', 'job', '12', ' --remove "%s"' % job, None),
            ('remove elsewhere', 'job', '12', ' --remove "/etc/passwd"',
             '--remove names /etc/passwd, not this file'),
            ('other jid', 'job', '13', ' --remove "%s"' % job, "--jid=12 is not the file's"),
            ('expand', 'expand', ctx, ' --expandctx=%s --xdest=. --remove "%s"' % (ctx, job),
             None),
            ('expand of another context', 'expand', ctx,
             ' --expandctx=12.3.4.0.0.1 --xdest=. --remove "%s"' % job, 'not the file'),
        ]
        for name, kind, ident, tail, fault in cases:
            with self.subTest(name):
                head = NEW if kind == 'job' else P + ' --user="bob" --haddr=10.0.0.5'
                opts = d.read_staging_line(head + tail)
                if fault is None:
                    d.check_line_for_file(opts, job, kind, ident)
                else:
                    with self.assertRaises(d.Fault) as c:
                        d.check_line_for_file(opts, job, kind, ident)
                    self.assertIn(fault, str(c.exception))

    def test_line_job_options_win_over_the_script(self):
        opts = d.read_staging_line(
            NEW + ' --userfile="/u/a.alf" --priority=7 --jobcwd="/w" --svckey="linux"'
                  ' --envkey="k1 k2" --remoteclean="rm -rf /tmp/x" --aftertime="1700000600"'
                  ' --afterjid="3, 4" --paused=1 --remove "/p"')
        root = d.parse_json_script('{"title": "t", "priority": 1, "cwd": "/s", '
                                   '"service": "mac"}')
        row = d.job_row(root, opts, [])
        expected = {'jid': 12, 'owner': 'bob', 'spoolhost': 'h1', 'spooladdr': '10.0.0.5',
                    'spoolfile': '/u/a.alf', 'priority': 7.0, 'cwd': '/w',
                    'service': 'linux', 'envkey': ['k1', 'k2'],
                    'remoteclean': 'rm -rf /tmp/x', 'afterjids': [3, 4], 'title': 't',
                    'aftertime': '2023-11-14T22:23:20+00:00',
                    'pausetime': '2023-11-14T22:13:20+00:00',
                    'spooltime': '2023-11-14T22:13:20+00:00'}
        for key, value in expected.items():
            self.assertEqual(row[key], value, key)


class IncomingFile(unittest.TestCase):
    def test_names(self):
        cases = [('j.42', ('job', '42')), ('x.12.3.4.0.0.1', ('expand', '12.3.4.0.0.1')),
                 ('x.no_xjob.no_xtask.no_xcmd.0.0.0', ('expand',
                                                      'no_xjob.no_xtask.no_xcmd.0.0.0')),
                 ('j.', None), ('j.4x', None), ('failed.j.7', None), ('_xj.9', None),
                 ('x.1.2.3', None), ('x.1.2.3.4.5.6.7', None), ('x.1/2.3.4.5.6', None)]
        for name, expected in cases:
            with self.subTest(name):
                self.assertEqual(d.name_kind(name), expected)

    def test_bytes(self):
        path = IN + '/j.12'
        head = ('#!' + NEW + ' --remove "%s"\n' % path).encode()
        # (case, bytes, expected job text or None, refusal text)
        cases = [
            ('job text less its last newline', head + b'\nJob -title x\n', 'Job -title x',
             None),
            ('no line 1', b'Job -title x\n', None, 'no "#!" staging line'),
            ('line 2 not empty', head + b'Job\n', None, 'incoming line 2: not empty'),
            ('NUL', head + b'\nJob\n-title \0\n', None, 'job script line 2: holds a NUL'),
            ('not UTF-8', head + b'\nJob\n\n-title \xff\n', None,
             'job script line 3: not UTF-8'),
        ]
        for name, data, text, fault in cases:
            with self.subTest(name):
                if fault is None:
                    self.assertEqual(d.split_incoming(data, path, 'job', '12')[1], text)
                else:
                    with self.assertRaises(d.Fault) as c:
                        d.split_incoming(data, path, 'job', '12')
                    self.assertIn(fault, str(c.exception))


JSON_JOB = '''{
  "title": "shots", "tags": ["render"], "serialsubtasks": 0,
  "cmds": [{"argv": ["cleanup"], "tags": ["misc"]}],
  "subtasks": [
    {"title": "A", "cmds": [{"argv": ["/bin/render", "a"], "service": "linux"}]},
    {"title": "B", "serialsubtasks": 1, "subtasks": [
      {"title": "B1", "cmds": [{"argv": ["r", "b1"], "local": 1}]},
      {"title": "B2", "cmds": [{"argv": ["r", "b2"], "expand": 1}]},
      {"instance": "A"}
    ]}
  ]
}'''

TEXT_JOB = '''# the same job as JSON_JOB
Job -title shots -tags {render} -serialsubtasks 0 -cmds {
  RemoteCmd cleanup -tags misc
} -subtasks {
  Task A -cmds { RemoteCmd {/bin/render a} -service linux }
  Task -title "B" -serialsubtasks 1 -subtasks {
    Task B1 -cmds { Cmd {r b1} }   # local
    Task B2 -cmds { RemoteCmd {r b2} -expand 1 }
    Instance A
  }
}'''


def task_summary(tasks):
    return ['%d:%d:%s:%s:%s:%s' % (t['tid'], t['ptid'], t.get('title', ''), t['state'],
                                   ','.join(map(str, t['cids'])),
                                   ','.join(map(str, t.get('ants', [])))) for t in tasks]


def cmd_summary(cmds):
    return ['%d:%d:%s:%s:%s' % (c['cid'], c['tid'], c['type'], ','.join(c['tags']),
                                ' '.join(c['argv'])) for c in cmds]


class Scripts(unittest.TestCase):
    def test_both_forms_give_the_same_rows(self):
        expected_tasks = ['1:0:A:ready:2:', '2:0:B:blocked::1', '3:2:B1:ready:3:',
                          '4:2:B2:blocked:4:']
        expected_cmds = ['1:0:RC:misc:cleanup', '2:1:RC:render:/bin/render a',
                         '3:3:LC:render:r b1', '4:4:RCX:render:r b2']
        for name, text, in_json in (('json', JSON_JOB, True), ('text', TEXT_JOB, False)):
            with self.subTest(name):
                root = d.parse_script(text, in_json)
                tasks, cmds, cids = d.build_rows(root, job_tags=root.attrs.get('tags'))
                self.assertEqual(task_summary(tasks), expected_tasks)
                self.assertEqual(cmd_summary(cmds), expected_cmds)
                self.assertEqual(cids, [1])
                self.assertEqual(cmds[1]['service'], 'linux')

    def test_tags_default_to_the_base_name_of_the_program(self):
        root = d.parse_text_script('Job -subtasks {Task t -cmds {RemoteCmd {/usr/bin/prman '
                                   '-x}}}')
        _, cmds, _ = d.build_rows(root)
        self.assertEqual(cmds[0]['tags'], ['prman'])

    def test_text_values(self):
        root = d.parse_text_script(
            'Job -title {two words} -comment "say \\"hi\\"\\n" -priority 2.5 '
            '-afterJids {3 4} -dirmaps {[["/a", "/b"]]} -subtasks {\n'
            '  Task t -cmds {RemoteCmd {echo {a b} "c d" #e} -retryrc {1 -2} '
            '-resumewhile {["x"]} -minSlots 2}}')
        self.assertEqual(root.attrs['title'], 'two words')
        self.assertEqual(root.attrs['comment'], 'say "hi"\n')
        self.assertEqual(root.attrs['priority'], 2.5)
        self.assertEqual(root.attrs['afterJids'], [3, 4])
        self.assertEqual(root.attrs['dirmaps'], [['/a', '/b']])
        cmd = root.subtasks[0].cmds[0].attrs
        self.assertEqual(cmd['argv'], ['echo', 'a b', 'c d', '#e'])
        self.assertEqual(cmd['retryrc'], [1, -2])
        self.assertEqual(cmd['resumewhile'], ['x'])
        self.assertEqual(cmd['minSlots'], 2)

    def test_expand_results_hold_tasks_only(self):
        for text, in_json in (('Task n1 -cmds {RemoteCmd {a}}\nTask n2', False),
                              ('{"subtasks": [{"title": "n1", "cmds": [{"argv": ["a"]}]},'
                               ' {"title": "n2"}]}', True)):
            root = d.parse_script(text, in_json, expand=True)
            tasks, cmds, _ = d.build_rows(root, base_tid=9, base_cid=20, parent_tid=3,
                                          parent_serial=1, job_tags=['jt'])
            self.assertEqual(task_summary(tasks), ['10:3:n1:ready:21:', '11:3:n2:blocked::'])
            self.assertEqual(cmd_summary(cmds), ['21:10:RC:jt:a'])

    def test_faults_name_the_line(self):
        # (case, form, expand, script, refusal text)
        cases = [
            ('json syntax', 'json', False, '{"title": "x",\n "cmds": [}',
             'job script line 2: '),
            ('unknown job key', 'json', False, '{"title": "x",\n "user": "root"}',
             "job script line 1: unknown job key 'user'"),
            ('unknown command key', 'json', False,
             '{"subtasks": [\n {"title": "A",\n  "cmds": [\n   {"argv": ["a"], "x": 1}]}]}',
             "job script line 4: unknown command key 'x'"),
            ('wrong kind', 'json', False, '{\n"subtasks": [{"title": 5}]}',
             "job script line 2: 'title' must be a string"),
            ('no argv', 'json', False, '{"cmds": [\n{"service": "a"}]}',
             "job script line 2: a command needs 'argv'"),
            ('instance with keys', 'json', False,
             '{"subtasks": [{"title": "A"},\n {"instance": "A", "title": "B"}]}',
             "job script line 2: an instance takes no key"),
            ('json expand with a job key', 'json', True, '{"title": "x", "subtasks": []}',
             "unknown key 'title'"),
            ('unknown name', 'text', False, 'Job -title x\n  -bogus 1',
             "job script line 2: unknown name '-bogus' for Job"),
            ('not a statement', 'text', False, 'Job -subtasks {\n Task a\n Frob b}',
             "job script line 3: expected Task or Instance, not 'Frob'"),
            ('unterminated string', 'text', False, 'Job\n -title "abc', 'job script line 2: '
                                                                       'unterminated'),
            ('unmatched brace', 'text', False, 'Job -subtasks {\nTask a', 'job script line 1: '
                                                                         'unmatched {'),
            ('stray brace', 'text', False, 'Job -title x\n}', 'job script line 2: unmatched }'),
            ('bad number', 'text', False, 'Job\n-priority high', "line 2: '-priority' must be"),
            ('name without value', 'text', False, 'Job -title', "'-title' needs a value"),
            ('two jobs', 'text', False, 'Job -title a\nJob -title b',
             'job script line 2: a job script holds one Job'),
            ('command without argv', 'text', False, 'Job -cmds {\nRemoteCmd -service x}',
             'job script line 2: a command needs its argv'),
            ('unknown instance', 'text', False, 'Job -subtasks {Task a -subtasks {\n'
                                                'Instance nope}}',
             "job script line 2: instance of no task titled 'nope'"),
            ('instance at the top', 'text', False, 'Job -subtasks {Task a\nInstance a}',
             'job script line 2: an instance belongs inside a task'),
            ('job in an expand result', 'text', True, 'Job -title x',
             "job script line 1: expected Task, not 'Job'"),
        ]
        for name, form, expand, text, fault in cases:
            with self.subTest(name):
                with self.assertRaises(d.Fault) as c:
                    root = d.parse_script(text, form == 'json', expand)
                    d.build_rows(root)
                self.assertIn(fault, str(c.exception))


class Answers(unittest.TestCase):
    def test_values_are_url_encoded(self):
        self.assertEqual(d.job_answer(7, 'a b&c', '10.0.0.1'),
                         'q=load&ldtype=n&jid=7&owner=a%20b%26c&spooladdr=10.0.0.1')
        self.assertEqual(d.expand_answer(['7', '3', '4', '1', '0', '2'], 'bob', 30),
                         'q=expanded&ldtype=x&jid=7&tid=3&cid=4&rev=1&xchunk=2&owner=bob'
                         '&maxcid=30')


if __name__ == '__main__':
    unittest.main()
