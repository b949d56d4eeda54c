local json = require('cjson.safe')
function update(dt)
  draw()
  player:move()
end
function draw() end
