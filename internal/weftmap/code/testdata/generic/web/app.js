import { a } from './util.js';
import React from 'react';
class Widget extends Base {
  render() { helper(); this.update(); }
}
function helper() { return format(); }
const arrow = () => helper();
const expr = function () { helper(); };
