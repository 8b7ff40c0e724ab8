"""check-layers against small trees: each case a layering line, files with their includes, and the
faults expected; and the agent's own tree with one upward include added."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOOL = os.path.join(HERE, 'check-layers')
LAYERS = '# Layers (top to bottom): app > comm > events > integrity, update > config > core\n'


def run(agent_dir):
    done = subprocess.run([sys.executable, TOOL, agent_dir], capture_output=True, text=True, timeout=120)
    return done.returncode, done.stderr


def make_tree(root, layers, files):
    agent = os.path.join(root, 'agent')
    os.makedirs(agent)
    with open(os.path.join(agent, 'CMakeLists.txt'), 'w') as f:
        f.write(layers)
    for path, text in files.items():
        full = os.path.join(agent, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, 'w') as f:
            f.write(text)
    return agent


class SmallTrees(unittest.TestCase):
    # (name, layering line, {file: text}, exit code, texts each fault line holds)
    CASES = [
        ('downward includes pass', LAYERS, {
            'app/AgentApp.cc': '#include "agent/comm/X.h"\n#include "agent/core/S.h"\n#include "qvacore/Log.h"\n',
            'comm/X.h': '#include "agent/events/E.h"\n#include "agent/comm/Y.h"\n',
            'update/U.cc': '#include "agent/config/C.h"\n#include <string>\n',
            'core/S.h': '#include "agent/core/T.h"\n'}, 0, []),
        ('core includes the application', LAYERS, {
            'core/S.cc': '#include "agent/core/S.h"\n  #  include "agent/app/AgentApp.h"\n'}, 1,
         ['core/S.cc:2:', 'agent/app/AgentApp.h']),
        ('a layer includes its neighbour', LAYERS, {
            'update/U.cc': '#include "agent/integrity/I.h"\n'}, 1, ['update/U.cc:1:', 'integrity']),
        ('a relative path runs upward', LAYERS, {
            'config/C.cc': '#include "../comm/X.h"\n', 'comm/X.h': ''}, 1, ['config/C.cc:1:', '../comm/X.h']),
        ('a folder with no layer', LAYERS, {
            'extra/N.cc': '#include "agent/core/S.h"\n'}, 1, ['extra/N.cc', 'no place']),
        ('tests and benchmarks may include any layer', LAYERS, {
            'core/tests/t_test.cc': '#include "agent/app/AgentApp.h"\n',
            'config/bench/b.cc': '#include "agent/comm/X.h"\n'}, 0, []),
        ('no layering line', '# the agent\n', {'core/S.cc': ''}, 2, ['Layers']),
    ]

    def test_cases(self):
        for name, layers, files, code, texts in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                got, err = run(make_tree(root, layers, files))
                self.assertEqual(got, code, err)
                lines = err.strip().splitlines()
                for text in texts:
                    self.assertTrue(lines and all(text in line for line in lines), (text, err))


class AgentTree(unittest.TestCase):
    def test_upward_include_added_to_the_agent(self):
        # The agent's own folders pass as they are; one include of the application object added to a
        # core source makes them fail, naming that line.
        self.assertEqual(run(HERE)[0], 0)
        with tempfile.TemporaryDirectory() as root:
            copy = os.path.join(root, 'agent')
            shutil.copytree(HERE, copy, ignore=shutil.ignore_patterns('corpus', 'fixtures', '*.py', '*.lua'))
            self.assertEqual(run(copy)[0], 0)
            source = os.path.join(copy, 'core', 'Syslogger.cc')
            with open(source, 'a') as f:
                f.write('#include "agent/app/AgentApp.h"\n')
            code, err = run(copy)
            self.assertEqual(code, 1, err)
            self.assertIn('agent/core/Syslogger.cc:', err)
            self.assertIn('agent/app/AgentApp.h', err)


if __name__ == '__main__':
    unittest.main()
