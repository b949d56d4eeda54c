import 'package:path/path.dart';
import "dart:async";

abstract class Shape {
  double area();
}

class Foo extends Shape {
  List<int> values() {
    return [1];
  }

  double area() {
    try {
      return 0;
    }
    on FormatException catch (e) {
      return 1;
    }
  }

  static Future
      later() async {}
}

mixin Loud {}

void main() {
  Foo();
}

int Foo(int x) => x;
