// A test with an asyncio loop of its own, which records what the bridge
// asks of it: the readers added and removed, and the contexts handed to its
// exception handler. `until(condition)` runs the loop until the condition
// holds, and a stand-in `quorl` package gives the classes the bridge makes
// its values with, as tuples of their name and arguments.
#pragma once

#include "interpreter.h"

namespace quorl::py::testing {

class LoopTest : public InterpreterTest {
 protected:
  void SetUp() override {
    InterpreterTest::SetUp();
    run("import asyncio, sys, types\n"
        "class RecordingLoop(asyncio.SelectorEventLoop):\n"
        "    def __init__(self):\n"
        "        super().__init__()\n"
        "        self.readers, self.removed, self.handled = [], [], []\n"
        "        self.set_exception_handler(lambda loop, context: self.handled.append(context))\n"
        "    def add_reader(self, fd, callback, *args):\n"
        "        self.readers.append(callback)\n"
        "        return super().add_reader(fd, callback, *args)\n"
        "    def remove_reader(self, fd):\n"
        "        self.removed.append(fd)\n"
        "        return super().remove_reader(fd)\n"
        "class ProactorLike(RecordingLoop):\n"
        "    def add_reader(self, fd, callback, *args):\n"
        "        raise NotImplementedError\n"
        "loop = RecordingLoop()\n"
        "def until(condition):\n"
        "    async def wait():\n"
        "        while not condition():\n"
        "            await asyncio.sleep(0.001)\n"
        "    loop.run_until_complete(asyncio.wait_for(wait(), 30))\n"
        "def made(name):\n"
        "    return lambda *args: (name, args)\n"
        "package = types.ModuleType('quorl')\n"
        "for name in ['MemberChanged', 'ActivationStarted', 'ActivationEnded', 'ActivationFailed',\n"
        "             'WriteFailed', 'HandoffStarted', 'HandoffEnded', 'ConnectionLost',\n"
        "             'MessageDropped', 'Placement']:\n"
        "    setattr(package, name, made(name))\n"
        "package.NodeId = lambda address, incarnation: (address, str(incarnation))\n"
        "saved_package = sys.modules.get('quorl')\n"
        "sys.modules['quorl'] = package\n");
  }

  void TearDown() override {
    // The loop's exception handler refers to the loop: only the collector
    // frees the loop, and the inbox readers it holds.
    run("loop.close()\n"
        "loop = None\n"
        "if saved_package is None:\n"
        "    del sys.modules['quorl']\n"
        "else:\n"
        "    sys.modules['quorl'] = saved_package\n"
        "import gc\n"
        "gc.collect()\n");
    InterpreterTest::TearDown();
  }
};

}  // namespace quorl::py::testing
