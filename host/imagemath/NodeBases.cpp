/*
 * Gives the inner nodes of an expression tree their GPU side and derives the descriptors of their
 * results. A pass first names the leaves, then collects uniform and variable declarations, prints
 * the expression text and finally binds the arguments; CompositeGl forwards the naming, declaring
 * and binding steps to the children. Each evalString builds its text from the operands' texts, so
 * the names must be assigned before the text is used. The GL sides reach operands and settings
 * through exprInterface(), cast without a check to the node base that belongs to them.
 */
#include "host/imagemath/NodeBases.h"

#include <algorithm>

namespace Ostrelan::ImageMath::internal
{
	namespace
	{
		// Compares addresses, not texts, and keeps the order of first appearance, so declarations
		// come out in the order of children().
		std::vector<const GlExprInterface*> distinctChildren(const GlExprInterface& node)
		{
			std::vector<const GlExprInterface*> out;
			for (const GlExprInterface* c : node.children())
				if (std::find(out.begin(), out.end(), c) == out.end())
					out.push_back(c);
			return out;
		}

		std::string componentText(const std::string& a, int c)
		{
			static const char* letters = "xyzw";
			return "(" + a + ")." + (c < 4 ? std::string(1, letters[c]) : std::string("x"));
		}
	}

	// The two maps are handed on by reference, so the whole tree shares one set of tags and
	// counters and equal names cannot arise from separate subtrees counting on their own.
	void CompositeGl::tagAndAssignNames(TagMap& tags, CounterMap& counters, const std::string& prefix) const
	{
		for (const GlExprInterface* c : children())
			c->tagAndAssignNames(tags, counters, prefix);
	}

	// An operand shared by two slots of one node (a run-time node over one expression twice) declares and
	// binds once.
	void CompositeGl::getUniformDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		for (const GlExprInterface* c : distinctChildren(*this))
			c->getUniformDefinitionList(out, indices, prefix);
	}

	void CompositeGl::getVariableDefinitionList(std::string& out, const std::vector<int>& indices, const std::string& prefix) const
	{
		for (const GlExprInterface* c : distinctChildren(*this))
			c->getVariableDefinitionList(out, indices, prefix);
	}

	// Returns the sum of what the children report as bound; a constant that does not own its
	// uniform adds 0.
	int CompositeGl::setArguments(GL::Program& program, const std::vector<int>& indices, const std::string& prefix) const
	{
		int n = 0;
		for (const GlExprInterface* c : distinctChildren(*this))
			n += c->setArguments(program, indices, prefix);
		return n;
	}

	ImageDescriptor BinaryOpBase::imgDesc() const
	{
		const ExprInterface* l = lhsGl().exprInterface();
		const ExprInterface* r = rhsGl().exprInterface();
		const ImageDescriptor ld = l->imgDesc();
		const ImageDescriptor rd = r->imgDesc();
		// The left operand supplies the grid unless it holds no image and the right one does: in
		// 2.0 * image the descriptor comes from the image. When neither side holds an image, the
		// left one is kept.
		ImageDescriptor d = (l->numImgs() == 0 && r->numImgs() > 0) ? rd : ld;
		// A one-channel operand is spread over the channels of the other, so a mask times a
		// three-channel image has three channels.
		d.channels = std::max(ld.channels, rd.channels);
		d.pixelType = m_pixelType;
		return d;
	}

	const BinaryOpBase& BinaryOpGl::node() const
	{
		return static_cast<const BinaryOpBase&>(*exprInterface());
	}

	std::string BinaryOpGl::evalString(bool tag) const
	{
		// Only the node asked with tag set starts a naming pass. The operands are printed with
		// false below, so they keep the names of that one pass.
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		const BinaryOpBase& n = node();
		const GlExprInterface& l = n.lhsGl();
		const GlExprInterface& r = n.rhsGl();
		const ImgOps::BinaryImgOpGl& op = n.opGl();
		std::string a = l.evalString(false);
		std::string b = r.evalString(false);
		// Infix arithmetic is printed exactly as the operator writes it: update expressions are recognised by
		// rebuilding this text from the operands' texts. GLSL itself widens a scalar against a vector.
		if (!callsBuiltIn(op))
			return op.glslOperationOfTypes(a, l.glslType(), b, r.glslType());
		// Built-in calls need operands of one type, and a comparison's boolean result becomes 0 or 1 of the
		// node's numeric type.
		const std::string t = glslFloatType(n.imgDesc().channels);
		// GLSL's && takes single booleans only, so for a one-channel node both operands are
		// converted to bool and the result back to float.
		if (dynamic_cast<const ImgOps::binaryAnd*>(&op))
		{
			if (t != "float")
				return op.glslOperation(a, b);
			return "float(" + op.glslOperation(glslConvert(a, l.glslType(), "bool"), glslConvert(b, r.glslType(), "bool")) + ")";
		}
		// For a three-channel image compared with a constant, t is vec3: both operands are
		// converted to vec3, and the boolean vector is wrapped as vec3(...), giving 0 or 1 per
		// channel.
		const std::string text = op.glslOperation(glslConvert(a, l.glslType(), t), glslConvert(b, r.glslType(), t));
		return op.isBoolean() ? t + "(" + text + ")" : text;
	}

	// An operator that matches none of these tests, such as divideIfNotZero, gives false. It then
	// receives the unconverted operand texts with their types through glslOperationOfTypes and has
	// to adapt to vectors itself.
	bool callsBuiltIn(const ImgOps::BinaryImgOpGl& op)
	{
		if (dynamic_cast<const ImgOps::add*>(&op) || dynamic_cast<const ImgOps::minus*>(&op) || dynamic_cast<const ImgOps::mult*>(&op) ||
			dynamic_cast<const ImgOps::divide*>(&op))
			return false;
		return op.isBoolean() || dynamic_cast<const ImgOps::max*>(&op) || dynamic_cast<const ImgOps::min*>(&op) ||
			   dynamic_cast<const ImgOps::pow*>(&op) || dynamic_cast<const ImgOps::atan*>(&op) || dynamic_cast<const ImgOps::length*>(&op);
	}

	std::vector<const GlExprInterface*> BinaryOpGl::children() const
	{
		return {&node().lhsGl(), &node().rhsGl()};
	}

	std::vector<GlExprInterface*> BinaryOpGl::children()
	{
		auto& n = const_cast<BinaryOpBase&>(node());
		return {&n.lhsGl(), &n.rhsGl()};
	}

	// Grid and channels are the operand's; only the pixel type is the node's own.
	ImageDescriptor UnaryOpBase::imgDesc() const
	{
		ImageDescriptor d = operandGl().exprInterface()->imgDesc();
		d.pixelType = m_pixelType;
		return d;
	}

	std::string UnaryOpGl::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		const auto& n = static_cast<const UnaryOpBase&>(*exprInterface());
		return n.opGl().glslOperation(n.operandGl().evalString(false));
	}

	std::vector<const GlExprInterface*> UnaryOpGl::children() const
	{
		return {&static_cast<const UnaryOpBase&>(*exprInterface()).operandGl()};
	}

	std::vector<GlExprInterface*> UnaryOpGl::children()
	{
		return {&const_cast<UnaryOpBase&>(static_cast<const UnaryOpBase&>(*exprInterface())).operandGl()};
	}

	ImageDescriptor UnaryWrapperBase::imgDesc() const
	{
		return operandGl().exprInterface()->imgDesc();
	}

	std::string CastWrapperGl::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		return glslType() + "(" + children().front()->evalString(false) + ")";
	}

	// m_castType indexes both tables, so their order must match its values and a new kind needs an
	// entry in each. Index 1 gives uint for one channel and uvec3 for three; channel counts above
	// 4 are held at 4.
	std::string CastWrapperGl::glslType() const
	{
		const int n = std::clamp(exprInterface()->imgDesc().channels, 1, 4);
		static const char* scalars[] = {"int", "uint", "float", "bool"};
		static const char* vectors[] = {"ivec", "uvec", "vec", "bvec"};
		return n == 1 ? std::string(scalars[m_castType]) : std::string(vectors[m_castType]) + std::to_string(n);
	}

	std::vector<const GlExprInterface*> CastWrapperGl::children() const
	{
		return {&static_cast<const UnaryWrapperBase&>(*exprInterface()).operandGl()};
	}

	std::vector<GlExprInterface*> CastWrapperGl::children()
	{
		return {&const_cast<UnaryWrapperBase&>(static_cast<const UnaryWrapperBase&>(*exprInterface())).operandGl()};
	}

	// A one-channel and a two-channel operand give vec3((a), (b)). The constructor takes the
	// components in operand order, so the order of children() decides the channel order.
	std::string CombineChannelsGl::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		const int n = exprInterface()->imgDesc().channels;
		std::string text = n <= 1 ? "float(" : "vec" + std::to_string(n) + "(";
		bool first = true;
		for (const GlExprInterface* c : children())
		{
			text += (first ? "(" : ", (") + c->evalString(false) + ")";
			first = false;
		}
		return text + ")";
	}

	std::vector<const GlExprInterface*> CombineChannelsGl::children() const
	{
		return static_cast<const CombineChannelsBase&>(*exprInterface()).operandsGl();
	}

	std::vector<GlExprInterface*> CombineChannelsGl::children()
	{
		return const_cast<CombineChannelsBase&>(static_cast<const CombineChannelsBase&>(*exprInterface())).operandsGl();
	}

	// The channel count is the length of the index list, not the operand's, since a view may
	// repeat, drop or reorder channels: indices {2, 0} give two channels and the swizzle zx.
	ImageDescriptor ChannelSwizzleViewBase::imgDesc() const
	{
		ImageDescriptor d = operandGl().exprInterface()->imgDesc();
		d.channels = static_cast<int>(m_channels.size());
		return d;
	}

	std::string ChannelSwizzleViewGl::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		const auto& n = static_cast<const ChannelSwizzleViewBase&>(*exprInterface());
		static const char* letters = "xyzw";
		std::string swizzle;
		for (size_t c : n.channelIndices())
			swizzle += c < 4 ? letters[c] : 'x';
		const GlExprInterface& o = n.operandGl();
		const std::string type = o.glslType();
		// Only the element type changes to float; the size stays the operand's, so the channel
		// indices still fit.
		const std::string a = glslConvert(o.evalString(false), type, glslFloatType(glslTypeSize(type)));
		return "(" + a + ")." + swizzle;
	}

	std::vector<const GlExprInterface*> ChannelSwizzleViewGl::children() const
	{
		return {&static_cast<const ChannelSwizzleViewBase&>(*exprInterface()).operandGl()};
	}

	std::vector<GlExprInterface*> ChannelSwizzleViewGl::children()
	{
		return {&const_cast<ChannelSwizzleViewBase&>(static_cast<const ChannelSwizzleViewBase&>(*exprInterface())).operandGl()};
	}

	std::string ChannelReductionGl::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		const auto& n = static_cast<const ChannelReductionBase&>(*exprInterface());
		const GlExprInterface& o = n.operandGl();
		const std::string type = o.glslType();
		const std::string a = glslConvert(o.evalString(false), type, glslFloatType(glslTypeSize(type)));
		// This has to come before the one-channel shortcut, because the length of a single channel
		// is its absolute value: -3 gives 3, not -3.
		if (const auto* len = dynamic_cast<const ImgOps::length*>(&n.opGl()))
			return len->glslReduction(a);
		const int k = n.operandExpr().imgDesc().channels;
		if (k <= 1)
			return "(" + a + ")";
		std::string text = componentText(a, 0);
		// Folds from the left, one scalar component at a time. Adding three channels of a grows
		// from (a).x to ((a).x)+((a).y) and then to (((a).x)+((a).y))+((a).z).
		for (int c = 1; c < k; ++c)
			text = n.opGl().glslOperation(text, componentText(a, c));
		return text;
	}

	std::vector<const GlExprInterface*> ChannelReductionGl::children() const
	{
		return {&static_cast<const ChannelReductionBase&>(*exprInterface()).operandGl()};
	}

	std::vector<GlExprInterface*> ChannelReductionGl::children()
	{
		return {&const_cast<ChannelReductionBase&>(static_cast<const ChannelReductionBase&>(*exprInterface())).operandGl()};
	}

	// Printing exactly the child's text is what lets getChildrenNoOpNodes recognise the wrapper as
	// one to look through.
	std::string PassThroughGl::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		return children().front()->evalString(false);
	}

	std::string PassThroughGl::glslType() const
	{
		return children().front()->glslType();
	}

	std::vector<const GlExprInterface*> PassThroughGl::children() const
	{
		return {&static_cast<const UnaryWrapperBase&>(*exprInterface()).operandGl()};
	}

	std::vector<GlExprInterface*> PassThroughGl::children()
	{
		return {&const_cast<UnaryWrapperBase&>(static_cast<const UnaryWrapperBase&>(*exprInterface())).operandGl()};
	}

	// The ?: operator needs a single boolean and two branches of one type. The condition is
	// therefore reduced to one float that decides for all channels together, and a scalar branch
	// beside a three-channel one is converted to vec3.
	std::string SelectGl::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		const auto& n = static_cast<const SelectBase&>(*exprInterface());
		const std::string t = glslFloatType(n.imgDesc().channels);
		const GlExprInterface& c = n.conditionGl();
		const GlExprInterface& a = n.thenGl();
		const GlExprInterface& b = n.elseGl();
		return "((" + glslConvert(c.evalString(false), c.glslType(), "float") + ") != 0.0 ? (" + glslConvert(a.evalString(false), a.glslType(), t) +
			   ") : (" + glslConvert(b.evalString(false), b.glslType(), t) + "))";
	}

	std::vector<const GlExprInterface*> SelectGl::children() const
	{
		const auto& n = static_cast<const SelectBase&>(*exprInterface());
		return {&n.conditionGl(), &n.thenGl(), &n.elseGl()};
	}

	std::vector<GlExprInterface*> SelectGl::children()
	{
		auto& n = const_cast<SelectBase&>(static_cast<const SelectBase&>(*exprInterface()));
		return {&n.conditionGl(), &n.thenGl(), &n.elseGl()};
	}

	std::string VariableGl::evalString(bool tag) const
	{
		if (tag)
			tagAndAssignNamesHelper(*this, "");
		return m_identifier;
	}

	// Uses neither tags nor counters, so the name depends on the prefix alone.
	void VariableGl::tagAndAssignNames(TagMap&, CounterMap&, const std::string& prefix) const
	{
		m_identifier = prefix + "variable";
	}

	// The value comes in as a function argument, so there is no uniform to declare and
	// setArguments has nothing to bind.
	void VariableGl::getUniformDefinitionList(std::string&, const std::vector<int>&, const std::string&) const {}
	void VariableGl::getVariableDefinitionList(std::string& out, const std::vector<int>&, const std::string&) const
	{
		// The value the placeholder stands for arrives as the vec4 argument of an update include.
		const std::string t = glslType();
		out += t + " " + m_identifier + " = " + glslConvert("_variable", "vec4", t) + ";\n";
	}
	int VariableGl::setArguments(GL::Program&, const std::vector<int>&, const std::string&) const { return 0; }

	// Tests the node itself only; a placeholder inside a wrapper is not found.
	bool isVariable(const GlExprInterface& node)
	{
		return dynamic_cast<const VariableGl*>(&node) != nullptr;
	}
}
