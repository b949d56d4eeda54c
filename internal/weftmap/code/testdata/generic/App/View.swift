import UIKit
class View: Base, Proto {
  init() { setup() }
  func setup() { helper(); self.layout() }
}
enum Color { case red, green }
protocol Proto { func draw() }
func helper() {}
