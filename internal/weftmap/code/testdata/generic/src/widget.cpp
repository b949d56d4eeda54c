/*
 * draw calls the free function helper, then paint on itself.
 */
#include <vector>
class Widget : public Base {
 public:
  void draw();
  int size() { return count(); }
};
void Widget::draw() { helper(); this->paint(); }
int helper() { return 0; }
