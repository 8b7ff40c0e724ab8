#!/usr/bin/python3
"""Prints what a compiled filter configuration holds, one line per row, for the writer tests:
packet rows (id, interface mask, action, protocol, destination ports, destination addresses),
interface configurations, connection-type port ranges and a few settings words."""
import os
import sys

sys.path.insert(0, os.path.join(os.path.dirname(__file__), '..', '..', '..', 'tests', 'tools'))
import qvcfg_dump  # noqa: E402

d = qvcfg_dump.decode(open(sys.argv[1], 'rb').read())
ports = d['portrange']
addrs = d['ipaddr']
for p in d['pfilter']:
    dst = p['dst']
    pr = ','.join('%d-%d' % (r['low'], r['high'])
                  for r in ports[dst['port_first']:dst['port_first'] + dst['port_count']])
    ad = ','.join(a['address'] for a in addrs[dst['addr_first']:dst['addr_first'] + dst['addr_count']])
    print('pf id=%d if=%#x action=%d proto=%d dports=%s daddr=%s' %
          (p['id'], p['interfaces'], p['action'], p['protocol'], pr, ad))
for k, c in enumerate(d['ifconfig']):
    print('ifc %d tcp=%d in=%d' % (k, c['EnableTCPStatefulInspection'], c['IncomingConnectionLimit']))
print('settings estab=%d blockv6=%d conntcp=%d sslsession=%d' % tuple(d['header']['setting'][s] for s in (7, 20, 32, 75)))
print('filters=' + ','.join('%d:%d:%#x' % (f['id'], f['ctype'], f['interfaces']) for f in d['filter']))
