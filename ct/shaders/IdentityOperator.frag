// The identity operator's copy, one pixel per fragment: the input frame's original value, unchanged.
//
// Discretisation: none; the value at the pixel centre is read with nearest filtering and written to the
// same pixel of the output frame. Both sides convert between stored and original values: an input texel
// holds the stored value s (integer images hold s normalised: s = n * _inTypeScale + _inTypeShift), whose
// original value is s / _inImgScale - _inImgShift; the output stores (v + _imgShift) * _imgScale,
// normalised with _typeShift and _typeScale for integer targets (INTEGER). Pixels that the input frame's mask
// ("maskIn") or the output set's mask ("maskOut") leaves out receive 0.

#ifndef GenericSampler
#define GenericSampler sampler3D
#define genericCoord(tc) (tc).xyz
#endif

in vec3 texCoord;
out vec4 fragColor;

uniform GenericSampler _img;
uniform float _inTypeShift;
uniform float _inTypeScale;
uniform float _inImgShift;
uniform float _inImgScale;
uniform float _typeShift;
uniform float _typeScale;
uniform float _imgShift;
uniform float _imgScale;

void main()
{
	vec4 storedIn = texture(_img, genericCoord(texCoord)) * _inTypeScale + _inTypeShift;
	vec4 value = storedIn / _inImgScale - _inImgShift;
#ifdef INCLUDE_maskIn
	if (maskIn_maskValue(texCoord, value) == 0.0)
		value = vec4(0.0);
#endif
#ifdef INCLUDE_maskOut
	if (maskOut_maskValue(texCoord) == 0.0)
		value = vec4(0.0);
#endif
	vec4 stored = (value + _imgShift) * _imgScale;
#ifdef INTEGER
	stored = (stored - _typeShift) / _typeScale;
#endif
	fragColor = stored;
}
