// The identity operator's copy, one pixel per fragment: the input's value at the pixel, unchanged.
//
// Discretisation: none. The input ("exprIn", the caller's input expression for the current frame) is read
// at the pixel centre's texture coordinates, in original values, with the filtering of its image leaves as
// the caller set it (the image-set form of apply reads x with nearest filtering, so the value is the
// pixel's own); it is written to the same pixel of the output frame. Pixels that the input frame's mask
// ("maskIn") or the output set's mask ("maskOut") leaves out receive 0. An update expression ("exprOut")
// receives that value as its Variable and its value is stored instead.
//
// Output: original values v are stored as s = (v + _imgShift) * _imgScale; the texture holds s normalised
// with _typeShift and _typeScale, (s - _typeShift) / _typeScale (0 and 1 for float targets).

in vec3 texCoord;
out vec4 fragColor;

uniform float _typeShift;
uniform float _typeScale;
uniform float _imgShift;
uniform float _imgScale;

void main()
{
	// Every draw has the "exprIn" include; only the prototype program is built without.
#ifdef INCLUDE_exprIn
	vec4 value = exprIn_value(texCoord);
#else
	vec4 value = vec4(0.0);
#endif
#ifdef INCLUDE_maskIn
	if (maskIn_maskValue(texCoord, value) == 0.0)
		value = vec4(0.0);
#endif
#ifdef INCLUDE_maskOut
	if (maskOut_maskValue(texCoord) == 0.0)
		value = vec4(0.0);
#endif
#ifdef INCLUDE_exprOut
	value = exprOut_update(value, texCoord);
#endif
	vec4 stored = (value + _imgShift) * _imgScale;
	fragColor = (stored - _typeShift) / _typeScale;
}
