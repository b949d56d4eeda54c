"""Models of the package, documented here."""
import os.path as p
from . import x
from ..base import thing

class Base:
    pass

class Child(Base, Later):
    """A child class with a long docstring."""
    def run(self):
        helper()
        self.stop()
        unknown_fn()

    @staticmethod
    def decorated():
        """Decorated method documentation text."""
        return 1

    class Inner:
        def go(self):
            pass

class Later:
    pass

def helper():
    def nested():
        run()
    print()
    return nested

def helper():
    run()

def 함수():
    pass
