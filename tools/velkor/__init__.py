"""velkor: the host command line for Velkor nodes, real or virtual.

It reads and writes the node's float registers over CAN (SLCAN or SocketCAN)
or Modbus RTU, commands moves and follows them. `python3 -m velkor --help`
(with tools/ on the path) or scripts/velkor lists the commands.
"""
